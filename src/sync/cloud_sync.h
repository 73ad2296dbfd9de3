// Cloud sync: copies what the engine stores to the cloud backend, as encrypted blobs, while
// the user is signed in (auth_state.h). One item per push: POST <cloud_sync_url>/sync/push
// with the bearer access token; a 401 answer is followed by one token refresh (POST
// /auth/refresh with the refresh token) and one resend with the new token. A push counts as
// done only on status 200 with a JSON object whose "success" is true.
//
// The backend's base URL is the setting `cloud_sync_url`: https, or plain http to a loopback
// address only (how tests reach a local fake backend); TLS certificates are always verified.
//
// Refreshes are serialised: a process-wide mutex plus an advisory lock on
// <home>/auth.json.lock (other engine processes of the user), and the state is re-read
// inside them, so a refresh that finds the rejected access token already replaced uses the
// new one instead of spending the refresh token again, and a rotated refresh token is never
// overwritten by an older one. Tokens never reach a log line.
//
// A push never blocks or fails the store that caused it: callers start it in the background
// (push_memory_background). One that fails while the user is signed in waits in a retry
// queue, held in memory, and is sent again every RETRY_INTERVAL by the engine's periodic
// background task "cloud_sync.retry" (started by the first failure) until it succeeds, the
// user signs out, or it has failed MAX_ATTEMPTS times; the local memory is never touched by
// any of this.
//
// A process-wide engine extension (engine.ext<CloudSync>()); its methods are engine-loop
// only, and each blocking HTTP call runs on the engine's worker pool through the HttpClient
// service (without one, every push fails).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/json_writer.h"
#include "foundation/background_tasks.h"

namespace korvane {
class Engine;
}

namespace korvane::sync {

inline constexpr double REFRESH_TIMEOUT_SECONDS = 10.0;
inline constexpr double PUSH_TIMEOUT_SECONDS = 15.0;
// The longest answer read from the backend (a push's acknowledgement, a refreshed token and
// its user); a longer one is cut off there and counts as a failed request.
inline constexpr size_t MAX_ANSWER_BYTES = 64 * 1024;
inline constexpr std::chrono::seconds RETRY_INTERVAL{30};
// Items past this many failed pushes are given up (the local memory stays).
inline constexpr int MAX_ATTEMPTS = 20;
// The retry queue's capacity; the oldest item makes room for a new one.
inline constexpr size_t MAX_PENDING = 1000;
// Pushes wait for a quiet moment: no item queued for QUIET_GAP, so a burst of stores is
// answered before its pushes take processor time. They go anyway once the oldest has
// waited MAX_DEFER or SEND_AT_ONCE items wait; past MAX_OUTBOUND waiting items (a backend
// slower than the stores for a long time) the oldest makes room for a new one.
inline constexpr std::chrono::milliseconds QUIET_GAP{50};
inline constexpr std::chrono::seconds MAX_DEFER{10};
inline constexpr size_t SEND_AT_ONCE = 10000;
inline constexpr size_t MAX_OUTBOUND = 50000;

// One item of a push.
struct SyncItem {
  std::string project_hash;
  std::string data_type;  // "episodic", "semantic", "receipt" or "config"
  std::string item_id;
  // Bytes (an encrypted payload) travel as standard Base64; text travels unchanged.
  std::string content;
  bool content_is_bytes = false;
  Json metadata = Json::object();  // a summary only, never content
  // What the user's other machines need to import the item (a memory's text, tags and
  // importance): sealed under the sync key when there is one, and sent instead of
  // `content` then.
  std::optional<Json> sync_payload;
  int attempts = 0;                // failed pushes so far
};

// Standard Base64 with padding.
using korvane::base64_encode;

// Whether `base_url` may carry tokens: https, or http to a loopback host.
bool acceptable_backend_url(const std::string& base_url);

class CloudSync {
 public:
  explicit CloudSync(Engine& engine);
  ~CloudSync();
  CloudSync(const CloudSync&) = delete;
  CloudSync& operator=(const CloudSync&) = delete;

  // Pushes one item; true on success, false otherwise (signed out, network, backend
  // refusal, malformed answer). Never throws.
  boost::asio::awaitable<bool> push_memory(SyncItem item);

  // Queues the item for the engine's background task "cloud_sync.push" and returns at once.
  // The task sends queued items one at a time, oldest first, once no item has been queued
  // for QUIET_GAP or the oldest has waited MAX_DEFER; an item sent while signed out is
  // dropped, a failed push joins the retry queue. Never throws: a failure to start is
  // logged at debug level.
  void push_memory_background(SyncItem item);

  // Sends the queued items again, oldest first, stopping at the first failure (the backend
  // is likely unreachable; the rest wait for the next round). Signed out, the queue is
  // dropped. Never throws.
  boost::asio::awaitable<void> retry_pending();

  // Items waiting for a retry (status, tests).
  size_t pending() const { return pending_.size(); }
  // Items not yet sent a first time.
  size_t outbound() const { return outbound_.size(); }
  // Whether background pushes are still being sent: the last one taken off the queue may
  // still be deciding or sending on the pool when `outbound()` is already 0.
  bool sending() const { return draining_; }

  // Tests shorten the wait between retry rounds (before the first failure).
  void set_retry_interval(std::chrono::steady_clock::duration interval) {
    retry_interval_ = interval;
  }
  // Tests change the quiet moment the pushes wait for.
  void set_quiet_gap(std::chrono::steady_clock::duration gap) { quiet_gap_ = gap; }

 private:
  struct Shared;  // what the pool's blocking work uses; outlives a cancelled task
  enum class PushOutcome { kSignedOut, kDone, kFailed };

  static boost::asio::awaitable<PushOutcome> push_on_pool(boost::asio::thread_pool& pool,
                                                          std::shared_ptr<Shared> shared,
                                                          SyncItem item);
  static boost::asio::awaitable<void> drain_task(CloudSync* self, TaskToken token);
  void enqueue(SyncItem item);
  void start_retry_task();

  Engine& engine_;
  std::shared_ptr<Shared> shared_;
  // The pushes' own threads, at the lowest CPU priority: a push is background work and
  // never takes a core from the engine loop answering a request.
  std::unique_ptr<boost::asio::thread_pool> senders_;
  std::deque<SyncItem> pending_;
  std::chrono::steady_clock::duration retry_interval_ = RETRY_INTERVAL;
  struct Outbound {
    SyncItem item;
    std::chrono::steady_clock::time_point queued;
  };
  std::deque<Outbound> outbound_;
  std::chrono::steady_clock::time_point last_queued_;
  std::chrono::steady_clock::duration quiet_gap_ = QUIET_GAP;
  bool draining_ = false;  // the drain task runs
};

}  // namespace korvane::sync
