// The seam through which the engine tells the other agents of a project on this machine
// about a change (a stored memory). The cross-agent layer connects the real sender at
// start-up; until then, and in hosts without one, a notification reaches nobody and counts 0.
// A process-wide engine extension (engine.ext<PeerNotifier>()); engine-loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/json_writer.h"

namespace korvane {

class Engine;
class Project;

class PeerNotifier {
 public:
  // Sends one notification of `notification_type` with `data` to every peer of `project`;
  // answers how many peers it was sent to. Its failures are its own: it should not throw.
  using Send = std::function<boost::asio::awaitable<int64_t>(Project& project,
                                                             std::string notification_type,
                                                             Json data)>;

  explicit PeerNotifier(Engine&) {}

  // Connects the sender (an empty one disconnects).
  void connect(Send send) { send_ = std::move(send); }
  bool connected() const { return static_cast<bool>(send_); }

  // The connected sender's count, or 0 when none is connected.
  boost::asio::awaitable<int64_t> notify_peers(Project& project, std::string notification_type,
                                               Json data) {
    if (!send_) co_return 0;
    Send send = send_;  // a reconnect while this one runs leaves it whole
    // Named before co_await: temporaries with destructors inside a co_await expression are
    // mishandled by this compiler.
    auto call = send(project, std::move(notification_type), std::move(data));
    co_return co_await std::move(call);
  }

 private:
  Send send_;
};

}  // namespace korvane
