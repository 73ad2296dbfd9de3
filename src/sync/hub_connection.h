// Requests to the sync backend (the user's hub) on behalf of the signed-in user: the access
// token of auth.json goes as a bearer token, and a 401 is answered with one token refresh
// (rotated tokens written back to auth.json, other keys kept) and one resend. The backend is
// the "hub_url" that `korvane login` wrote into auth.json, else the configured base URL.
// Every call blocks: run it on a worker pool, never on the engine loop. Thread-safe; a
// refresh is serialised within the process and, through a lock file, across processes.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/json_writer.h"

namespace korvane::sync {

class HubConnection {
 public:
  struct Answer {
    long status = 0;  // 0: no answer (network failure, no state, refused URL)
    std::optional<Json> body;
    bool ok() const { return status == 200 && body && !body->empty(); }
  };

  // `default_base_url` without a trailing slash; `http` may be null (every request fails).
  HubConnection(std::filesystem::path home, std::string default_base_url, HttpClient* http);

  // The backend of `state`: its "hub_url", else the default.
  std::string base_url(const Json& state) const;

  // POSTs `body` (JSON text) to `path` without authorisation (sign-in).
  Answer post(const std::string& base_url, const std::string& path, const std::string& body,
              const std::string* bearer, double timeout_seconds, size_t max_answer_bytes) const;

  // POSTs with the access token; after a 401, one refresh and one resend with the new
  // token. Without a state, or with a backend URL that may not carry tokens (not https,
  // not loopback), answers status 0.
  Answer send_authorized(const std::string& path, const std::string& body, double timeout_seconds,
                         size_t max_answer_bytes);

  // Exchanges the refresh token for a new access token, unless another refresh already
  // replaced `rejected`. The new access token, or nothing when the refresh failed.
  std::optional<std::string> refresh(const std::string& rejected);

 private:
  std::filesystem::path home_;
  std::string default_base_url_;
  HttpClient* http_;
  std::mutex refresh_mutex_;
};

// A text value of a JSON object, "" when missing or not text.
std::string text_of(const Json& object, const char* key);
// Whether an answer is an object whose "success" is true.
bool success_true(const Json& answer);

}  // namespace korvane::sync
