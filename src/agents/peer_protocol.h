// The calling side of the cross-agent protocol: cross-agent recall from, and notification
// of, the other instances of this agent's project through their agent bridges on
// 127.0.0.1. Requests carry this agent's id and access token (Discovery); every request
// opens its own connection through the engine's HttpClient on the worker pool.
//
// Only contactable peers are called: a registry row whose heartbeat is more than 60 s old
// or whose process is gone never receives a request (and so never this agent's token),
// even while the clean-up still keeps it.
//
// An engine extension (`engine.ext<PeerProtocol>()`), engine loop only. Peers are called
// all at once, under one overall deadline; a peer that is down, slow or answers an error is
// left out. The blocking HTTP calls run on executors of their own, never on the engine's
// worker pool (which key derivation, the registry and the heartbeat need): recalls on a
// small pool, notifications on another with a cap on how many may wait, so silent peers
// hold up neither each other's callers nor the rest of the engine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_registry.h"
#include "base/json_writer.h"

namespace korvane {
class Engine;
}

namespace korvane::agents {

inline constexpr double RECALL_TIMEOUT_SECONDS = 5.0;
inline constexpr double NOTIFY_TIMEOUT_SECONDS = 2.0;
// A call's overall wait beyond the per-request time-out (connection set-up, scheduling).
inline constexpr double PEER_DEADLINE_MARGIN_SECONDS = 1.0;
// Threads of the recall and of the notification executor.
inline constexpr size_t PEER_RECALL_THREADS = 4;
inline constexpr size_t PEER_NOTIFY_THREADS = 2;
// Notification posts that may be queued or running at once; more are dropped (logged).
inline constexpr int NOTIFY_QUEUE_CAP = 64;

// The tiers a cross-agent recall searches when none are named.
inline const std::vector<std::string> DEFAULT_PEER_TIERS = {"episodic", "semantic"};

class PeerProtocol {
 public:
  explicit PeerProtocol(Engine& engine);
  ~PeerProtocol();
  PeerProtocol(const PeerProtocol&) = delete;
  PeerProtocol& operator=(const PeerProtocol&) = delete;

  // POSTs `body` as JSON to `url` with `timeout_seconds`. Gives the answer's `data` (or the
  // whole answer when it has none) when its `success` is true; otherwise, and on any
  // failure (refused, timed out, not JSON), an empty object, logged at debug level as
  // "HTTP POST to <url> failed: ...". Never throws.
  boost::asio::awaitable<Json> post_json(const std::string& url, const Json& body,
                                         double timeout_seconds);

  // One peer's recall answer: {"error": "Agent not registered"} without an own identity,
  // {"error": "Peer has no HTTP port"} for a peer without a port, else the peer's answer
  // (empty when it failed) with `source_product` and `source_agent_id` of the peer added
  // when not empty.
  boost::asio::awaitable<Json> query_peer(
      const AgentRecord& peer, const std::string& query,
      const std::optional<std::vector<std::string>>& tiers = std::nullopt, int64_t max_results = 5);

  // The answers of the contactable same-project peers (of `target_product` unless that is
  // absent or "all"), in registry order (newest registration first); empty answers and
  // answers with an `error` key are dropped. All peers are asked at once; the call returns
  // when all have answered or RECALL_TIMEOUT_SECONDS + PEER_DEADLINE_MARGIN_SECONDS have
  // passed, whichever is first (a peer still silent then is left out).
  boost::asio::awaitable<std::vector<Json>> query_all_peers(
      const std::string& query, const std::optional<std::vector<std::string>>& tiers = std::nullopt,
      int64_t max_results = 5, const std::optional<std::string>& target_product = std::nullopt);

  // Posts the notification to every contactable same-project peer with a port, all at once
  // on the notification executor; returns how many were sent (0 at once without an own
  // identity) after they finished or the notification deadline passed. A post finding
  // NOTIFY_QUEUE_CAP posts already waiting is dropped and not counted. Never throws for a
  // peer's failure.
  boost::asio::awaitable<int> notify_peers(const std::string& notification_type, const Json& data);

 private:
  // The same-project peers that may be contacted now.
  boost::asio::awaitable<std::vector<AgentRecord>> contactable_peers();

  struct Executors;
  Engine& engine_;
  std::unique_ptr<Executors> executors_;
};

// "http://127.0.0.1:<port>"
std::string peer_base_url(int64_t port);

}  // namespace korvane::agents
