/*
 * Sends JSON POST requests to the sync backend and keeps the signed-in user's tokens usable.
 * `post` makes one request and folds every transport failure into an answer with status 0.
 * `send_authorized` reads auth.json on each call, checks the backend URL and sends the access
 * token; on a 401 it calls `refresh` once and resends once. `refresh` takes the process mutex and
 * then the lock file, and contacts the hub only when auth.json still holds the rejected token, so
 * concurrent 401s lead to one refresh.
 */
#include "sync/hub_connection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/pytime.h"
#include "sync/auth_state.h"
#include "sync/cloud_sync.h"

namespace korvane::sync {

namespace {

constexpr const char* kRefreshPath = "/auth/refresh";

// The advisory lock other engine processes of the user take around a refresh; without it
// (a file system that refuses locks) the process-wide mutex alone still holds.
class AuthFileLock {
 public:
  // A failed open leaves fd_ at -1 and the constructor goes on without a lock. flock blocks until
  // no other holder remains, and its result is not checked. O_CLOEXEC keeps the descriptor, and
  // with it the lock, out of child processes.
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

std::string without_trailing_slash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

// Missing keys and non-text values both give "", so a numeric "access_token" reads as no token.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool success_true(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("success");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

HubConnection::HubConnection(std::filesystem::path home, std::string default_base_url,
                             HttpClient* http)
    : home_(std::move(home)),
      default_base_url_(without_trailing_slash(std::move(default_base_url))),
      http_(http) {}

std::string HubConnection::base_url(const Json& state) const {
  std::string hub = text_of(state, "hub_url");
  return hub.empty() ? default_base_url_ : without_trailing_slash(std::move(hub));
}

HubConnection::Answer HubConnection::post(const std::string& base_url, const std::string& path,
                                          const std::string& body, const std::string* bearer,
                                          double timeout_seconds, size_t max_answer_bytes) const {
  Answer answer;
  if (!http_) {
    named_logger<"korvane.sync.hub_connection">()->debug("Network error on {}: no HTTP client",
                                                         path);
    return answer;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base_url + path;
  request.headers = {{"Content-Type", "application/json"}};
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  request.body = body;
  request.timeout_seconds = timeout_seconds;
  request.max_body_bytes = max_answer_bytes;
  HttpResponse response;
  // A thrown client error becomes the error text, so thrown and reported failures both leave below
  // with status 0.
  try {
    response = http_->perform(request);
  } catch (const std::exception& e) {
    response.error = e.what();
  }
  if (!response.error.empty()) {
    // The client's failure texts never carry the URL or the headers.
    named_logger<"korvane.sync.hub_connection">()->debug("Network error on {}: {}", path,
                                                         response.error);
    return answer;
  }
  // Any HTTP status is kept, 4xx and 5xx included, so callers see a 401. The body is set only when
  // it parses as JSON, so a 401 with a non-JSON page has status 401 and no body.
  answer.status = response.status;
  Json parsed;
  if (py_loads(response.body, parsed)) answer.body = std::move(parsed);
  return answer;
}

// With both locks held, auth.json is read again. For example, two requests fail with token T, and
// the first to get here swaps T for T2 and writes it. The second then finds T2, which differs from
// T, and returns it without making a request.
std::optional<std::string> HubConnection::refresh(const std::string& rejected) {
  std::lock_guard<std::mutex> in_process(refresh_mutex_);
  AuthFileLock across_processes(home_);
  std::optional<Json> state = read_auth_state(home_);
  if (!state) return std::nullopt;
  const std::string current = text_of(*state, "access_token");
  if (!current.empty() && current != rejected) return current;
  const std::string refresh_token = text_of(*state, "refresh_token");
  if (refresh_token.empty()) return std::nullopt;

  Answer sent =
      post(base_url(*state), kRefreshPath, py_dumps(Json{{"refresh_token", refresh_token}}),
           nullptr, REFRESH_TIMEOUT_SECONDS, MAX_ANSWER_BYTES);
  // Anything other than a 2xx status with a parsed body whose "success" is true counts as refused.
  // Only the status is logged.
  if (sent.status < 200 || sent.status >= 300 || !sent.body || !success_true(*sent.body)) {
    named_logger<"korvane.sync.hub_connection">()->debug("Token refresh refused (status {})",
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
  // A failed write is logged, not thrown. The caller still gets the new token, but other processes
  // keep reading the old one.
  try {
    write_auth_state(home_, *state);
  } catch (const std::exception& e) {
    // The new token is still used for this request's resend.
    named_logger<"korvane.sync.hub_connection">()->warn("Failed to write auth file: {}", e.what());
  }
  return access;
}

HubConnection::Answer HubConnection::send_authorized(const std::string& path,
                                                     const std::string& body,
                                                     double timeout_seconds,
                                                     size_t max_answer_bytes) {
  // auth.json is read on every call, so a new sign-in or hub_url takes effect at once. Without a
  // state, the answer is status 0.
  std::optional<Json> state = read_auth_state(home_);
  if (!state) return {};
  const std::string base = base_url(*state);
  if (!acceptable_backend_url(base)) {
    named_logger<"korvane.sync.hub_connection">()->debug(
        "Network error on {}: the backend URL must use https", path);
    return {};
  }
  std::string token = text_of(*state, "access_token");
  Answer sent = post(base, path, body, &token, timeout_seconds, max_answer_bytes);
  // Only a 401 triggers a refresh, and only once. A 401 on the resend is returned as it is, and a
  // failed refresh returns the first 401.
  if (sent.status == 401) {
    std::optional<std::string> renewed = refresh(token);
    if (!renewed) return sent;
    token = std::move(*renewed);
    // A refresh may have moved the state (a new sign-in): the backend is read again.
    std::optional<Json> again = read_auth_state(home_);
    sent = post(again ? base_url(*again) : base, path, body, &token, timeout_seconds,
                max_answer_bytes);
  }
  return sent;
}

}  // namespace korvane::sync
