#include "sync/cloud_sync.h"

#include <fcntl.h>
#include <sys/file.h>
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

namespace korvane::sync {

namespace asio = boost::asio;

namespace {

constexpr const char* kPushTask = "cloud_sync.push";
constexpr const char* kRetryTask = "cloud_sync.retry";
constexpr const char* kRefreshPath = "/auth/refresh";
constexpr const char* kPushPath = "/sync/push";
// Threads that send pushes: two, so a slow answer does not hold every other push.
constexpr int kSenderThreads = 2;

// A text value of the state, "" when missing or not text.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool success_true(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("success");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::string label(const SyncItem& item) { return item.data_type + "/" + cp_cut(item.item_id, 8); }

// The advisory lock other engine processes of the user take around a refresh; without it
// (a file system that refuses locks) the process-wide mutex alone still holds.
class AuthFileLock {
 public:
  explicit AuthFileLock(const std::filesystem::path& home) {
    fd_ = ::open((home / "auth.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~AuthFileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  AuthFileLock(const AuthFileLock&) = delete;
  AuthFileLock& operator=(const AuthFileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

bool acceptable_backend_url(const std::string& base_url) {
  return is_https_or_loopback_url(base_url);
}

// What the blocking work on the pool uses. The engine joins its pool before it destroys its
// extensions and services, so the client pointer outlives every request.
struct CloudSync::Shared {
  std::filesystem::path home;
  std::string base_url;
  HttpClient* http = nullptr;
  std::mutex refresh_mutex;

  struct Sent {
    long status = 0;  // 0: no answer
    std::optional<Json> body;
  };

  Sent post(const char* path, const std::string& body, const std::string* bearer,
            double timeout) {
    HttpRequest request;
    request.method = "POST";
    request.url = base_url + path;
    request.headers = {{"Content-Type", "application/json"}};
    if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    request.body = body;
    request.timeout_seconds = timeout;
    request.max_body_bytes = MAX_ANSWER_BYTES;
    HttpResponse response;
    try {
      response = http->perform(request);
    } catch (const std::exception& e) {
      response.error = e.what();
    }
    Sent sent;
    if (!response.error.empty()) {
      // The client's failure texts never carry the URL or the headers.
      named_logger<"korvane.sync.cloud_sync">()->debug("Network error on {}: {}", path,
                                                       response.error);
      return sent;
    }
    sent.status = response.status;
    Json parsed;
    if (py_loads(response.body, parsed)) sent.body = std::move(parsed);
    return sent;
  }

  // Exchanges the refresh token for a new access token, unless another refresh already
  // replaced `rejected`. The new access token, or nothing when the refresh failed.
  std::optional<std::string> refresh(const std::string& rejected) {
    std::lock_guard<std::mutex> in_process(refresh_mutex);
    AuthFileLock across_processes(home);
    std::optional<Json> state = read_auth_state(home);
    if (!state) return std::nullopt;
    const std::string current = text_of(*state, "access_token");
    if (!current.empty() && current != rejected) return current;
    const std::string refresh_token = text_of(*state, "refresh_token");
    if (refresh_token.empty()) return std::nullopt;

    Sent sent = post(kRefreshPath, py_dumps(Json{{"refresh_token", refresh_token}}), nullptr,
                     REFRESH_TIMEOUT_SECONDS);
    if (sent.status < 200 || sent.status >= 300 || !sent.body || !success_true(*sent.body)) {
      named_logger<"korvane.sync.cloud_sync">()->debug("Token refresh refused (status {})",
                                                       sent.status);
      return std::nullopt;
    }
    auto data = sent.body->find("data");
    if (data == sent.body->end() || !data->is_object()) return std::nullopt;
    const std::string access = text_of(*data, "access_token");
    if (access.empty()) return std::nullopt;
    (*state)["access_token"] = access;
    const std::string rotated = text_of(*data, "refresh_token");
    if (!rotated.empty()) (*state)["refresh_token"] = rotated;
    auto user = data->find("user");
    if (user != data->end() && user->is_object()) (*state)["user"] = *user;
    (*state)["saved_at"] = iso_format(DateTime::from_system(std::chrono::system_clock::now()));
    try {
      write_auth_state(home, *state);
    } catch (const std::exception& e) {
      // The new token is still used for this push's resend.
      named_logger<"korvane.sync.cloud_sync">()->warn("Failed to write auth file: {}", e.what());
    }
    return access;
  }

  // POSTs `body` to `path` with the access token; after a 401, one refresh and one resend
  // with the new token. The answer when it came with status 200 and is non-empty.
  std::optional<Json> send_authorized(const char* path, const std::string& body) {
    std::optional<Json> state = read_auth_state(home);
    if (!state) return std::nullopt;
    std::string token = text_of(*state, "access_token");
    Sent sent = post(path, body, &token, PUSH_TIMEOUT_SECONDS);
    if (sent.status == 401) {
      std::optional<std::string> renewed = refresh(token);
      if (!renewed) return std::nullopt;
      token = std::move(*renewed);
      sent = post(path, body, &token, PUSH_TIMEOUT_SECONDS);
    }
    if (sent.status != 200 || !sent.body || sent.body->empty()) return std::nullopt;
    return std::move(sent.body);
  }

  PushOutcome push(const SyncItem& item) {
    try {
      std::optional<Json> state = read_auth_state(home);
      if (!state || !user_of(*state)) return PushOutcome::kSignedOut;
      if (!http) throw Error("no HTTP client installed");
      if (!acceptable_backend_url(base_url)) throw Error("backend URL must use https");
      const auto version = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
      // A credential never leaves the machine: text content and the metadata summary go
      // with any credential redacted (an encrypted payload is made from redacted text by
      // its caller).
      Json metadata = item.metadata.is_object() ? item.metadata : Json::object();
      strip_secrets_in_place(metadata);
      Json entry{{"data_type", item.data_type},
                 {"item_id", item.item_id},
                 {"encrypted_content", item.content_is_bytes ? base64_encode(item.content)
                                                             : strip_secrets(item.content)},
                 {"metadata", std::move(metadata)},
                 {"version", static_cast<int64_t>(version)}};
      Json body{{"project_hash", item.project_hash}, {"items", Json::array({std::move(entry)})}};
      std::optional<Json> answer = send_authorized(kPushPath, py_dumps(body));
      if (answer && success_true(*answer)) {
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

CloudSync::CloudSync(Engine& engine) : engine_(engine), shared_(std::make_shared<Shared>()) {
  shared_->home = engine.home();
  std::string base = engine.get_settings().cloud_sync_url;
  while (base.ends_with('/')) base.pop_back();
  shared_->base_url = std::move(base);
  shared_->http = engine.find_service<HttpClient>();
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
