#include "sync/cloud_sync.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "base/async.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/secrets.h"
#include "base/text.h"
#include "foundation/background_tasks.h"
#include "foundation/engine.h"
#include "sync/auth_state.h"
#include "sync/hub_connection.h"
#include "sync/sync_key.h"

namespace korvane::sync {

namespace asio = boost::asio;

namespace {

constexpr const char* kPushTask = "cloud_sync.push";
constexpr const char* kRetryTask = "cloud_sync.retry";
constexpr const char* kPushPath = "/sync/push";
// Threads that send pushes: two, so a slow answer does not hold every other push.
constexpr int kSenderThreads = 2;

std::string label(const SyncItem& item) { return item.data_type + "/" + cp_cut(item.item_id, 8); }

}  // namespace

bool acceptable_backend_url(const std::string& base_url) {
  return is_https_or_loopback_url(base_url);
}

// What the blocking work on the pool uses. The engine joins its pool before it destroys its
// extensions and services, so the client pointer outlives every request.
struct CloudSync::Shared {
  Shared(const std::filesystem::path& home_dir, std::string base_url, HttpClient* http)
      : home(home_dir), connection(home_dir, std::move(base_url), http) {}

  std::filesystem::path home;
  HubConnection connection;

  PushOutcome push(const SyncItem& item) {
    try {
      std::optional<Json> state = read_auth_state(home);
      if (!state || !user_of(*state)) return PushOutcome::kSignedOut;
      if (!acceptable_backend_url(connection.base_url(*state))) {
        throw Error("backend URL must use https");
      }
      const auto version = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
      // A credential never leaves the machine: text content and the metadata summary go
      // with any credential redacted (an encrypted payload is made from redacted text by
      // its caller).
      Json metadata = item.metadata.is_object() ? item.metadata : Json::object();
      strip_secrets_in_place(metadata);
      std::string content =
          item.content_is_bytes ? base64_encode(item.content) : strip_secrets(item.content);
      // With a sync key (set at sign-in), a memory goes sealed under it instead of under
      // this machine's own keys, so the user's other machines can open it.
      if (item.sync_payload) {
        if (std::optional<SyncKey> key = load_sync_key(home)) {
          content = seal_for_sync(*key, *item.sync_payload);
          metadata["sealed"] = SYNC_SEAL_FORMAT;
          metadata["origin"] = key->device_id;
        }
      }
      Json entry{{"data_type", item.data_type},
                 {"item_id", item.item_id},
                 {"encrypted_content", std::move(content)},
                 {"metadata", std::move(metadata)},
                 {"version", static_cast<int64_t>(version)}};
      Json body{{"project_hash", item.project_hash}, {"items", Json::array({std::move(entry)})}};
      HubConnection::Answer answer = connection.send_authorized(
          kPushPath, py_dumps(body), PUSH_TIMEOUT_SECONDS, MAX_ANSWER_BYTES);
      if (answer.ok() && success_true(*answer.body)) {
        named_logger<"korvane.sync.cloud_sync">()->debug("Cloud sync push OK: {}", label(item));
        return PushOutcome::kDone;
      }
      named_logger<"korvane.sync.cloud_sync">()->debug(
          "Cloud sync push failed: {} was not accepted", label(item));
    } catch (const std::exception& e) {
      named_logger<"korvane.sync.cloud_sync">()->debug("Cloud sync push failed: {}", e.what());
    }
    return PushOutcome::kFailed;
  }
};

CloudSync::CloudSync(Engine& engine)
    : engine_(engine),
      shared_(std::make_shared<Shared>(engine.home(), engine.get_settings().cloud_sync_url,
                                       engine.find_service<HttpClient>())) {
  senders_ = std::make_unique<asio::thread_pool>(kSenderThreads);
}

// Its tasks belong to the engine's task list, which the engine cancels as it goes; a
// cancelled task touches nothing of this object again.
CloudSync::~CloudSync() {
  // Pushes not yet started are dropped (their tasks are already cancelled); one in flight
  // ends within its time-out.
  senders_->stop();
  senders_->join();
}

asio::awaitable<CloudSync::PushOutcome> CloudSync::push_on_pool(asio::thread_pool& pool,
                                                               std::shared_ptr<Shared> shared,
                                                               SyncItem item) {
  auto job = [shared, item = std::move(item)] {
    // Each sender thread lowers its own priority before its first push (where that is
    // refused, it keeps the normal one).
    thread_local bool lowered = false;
    if (!lowered) {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
      lowered = true;
    }
    return shared->push(item);
  };
  co_return co_await run_on_pool(pool, job);
}

asio::awaitable<bool> CloudSync::push_memory(SyncItem item) {
  PushOutcome outcome = PushOutcome::kFailed;
  try {
    outcome = co_await push_on_pool(*senders_, shared_, std::move(item));
  } catch (const std::exception& e) {
    named_logger<"korvane.sync.cloud_sync">()->debug("Cloud sync push failed: {}", e.what());
  }
  co_return outcome == PushOutcome::kDone;
}

void CloudSync::push_memory_background(SyncItem item) {
  try {
    const auto now = std::chrono::steady_clock::now();
    if (outbound_.size() >= MAX_OUTBOUND) {
      named_logger<"korvane.sync.cloud_sync">()->warn("Cloud sync send queue full: dropped {}",
                                                      label(outbound_.front().item));
      outbound_.pop_front();
    }
    outbound_.push_back(Outbound{std::move(item), now});
    last_queued_ = now;
    if (draining_) return;
    auto body = [this](TaskToken token) -> asio::awaitable<void> {
      return drain_task(this, std::move(token));
    };
    draining_ = true;
    if (!engine_tasks(engine_).spawn(kPushTask, std::move(body))) {
      draining_ = false;
      named_logger<"korvane.sync.cloud_sync">()->debug(
          "Background push scheduling failed: the engine is shutting down");
    }
  } catch (const std::exception& e) {
    named_logger<"korvane.sync.cloud_sync">()->debug("Background push scheduling failed: {}",
                                                     e.what());
  }
}

void CloudSync::enqueue(SyncItem item) {
  if (pending_.size() >= MAX_PENDING) {
    named_logger<"korvane.sync.cloud_sync">()->warn("Cloud sync retry queue full: dropped {}",
                                                    label(pending_.front()));
    pending_.pop_front();
  }
  pending_.push_back(std::move(item));
  start_retry_task();
}

void CloudSync::start_retry_task() {
  // Started by the first failed push and kept for the life of the engine: a round with an
  // empty queue does nothing.
  engine_tasks(engine_).every(kRetryTask, retry_interval_, [this] { return retry_pending(); });
}

asio::awaitable<void> CloudSync::retry_pending() {
  if (pending_.empty()) co_return;
  // The round works on what is queued now; pushes failing meanwhile queue behind it.
  std::deque<SyncItem> round;
  round.swap(pending_);
  while (!round.empty()) {
    SyncItem item = round.front();
    round.pop_front();
    PushOutcome outcome = PushOutcome::kFailed;
    try {
      outcome = co_await push_on_pool(*senders_, shared_, item);
    } catch (const std::exception& e) {
      named_logger<"korvane.sync.cloud_sync">()->debug("Cloud sync push failed: {}", e.what());
    }
    if (outcome == PushOutcome::kSignedOut) {
      named_logger<"korvane.sync.cloud_sync">()->debug(
          "Cloud sync: signed out, {} queued pushes dropped", round.size() + pending_.size() + 1);
      pending_.clear();
      co_return;
    }
    if (outcome == PushOutcome::kDone) continue;
    if (++item.attempts >= MAX_ATTEMPTS) {
      named_logger<"korvane.sync.cloud_sync">()->warn("Cloud sync gave up on {} after {} attempts",
                                                      label(item), item.attempts);
    } else {
      round.push_front(std::move(item));
    }
    break;  // the backend is likely unreachable: the rest waits for the next round
  }
  // Untried and failed items go back ahead of those queued during the round.
  while (!round.empty()) {
    pending_.push_front(std::move(round.back()));
    round.pop_back();
  }
  while (pending_.size() > MAX_PENDING) pending_.pop_front();
}

asio::awaitable<void> CloudSync::drain_task(CloudSync* self, TaskToken token) {
  // A cancelled task returns at once: the engine is destroying this object.
  while (!self->outbound_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    const auto ready_at = std::min(self->last_queued_ + self->quiet_gap_,
                                   self->outbound_.front().queued + MAX_DEFER);
    if (now < ready_at && self->outbound_.size() < SEND_AT_ONCE) {
      const bool slept = co_await token.sleep(ready_at - now);
      if (!slept || token.cancelled()) co_return;
      continue;
    }
    SyncItem item = std::move(self->outbound_.front().item);
    self->outbound_.pop_front();
    PushOutcome outcome = PushOutcome::kFailed;
    try {
      outcome = co_await push_on_pool(*self->senders_, self->shared_, item);
    } catch (const std::exception& e) {
      named_logger<"korvane.sync.cloud_sync">()->debug("Cloud sync push failed: {}", e.what());
    }
    if (token.cancelled()) co_return;
    if (outcome == PushOutcome::kFailed) self->enqueue(std::move(item));
  }
  self->draining_ = false;
}

}  // namespace korvane::sync
