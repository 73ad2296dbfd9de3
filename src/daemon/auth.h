// Access control of the daemon: the master token (new at every start, written 0600 to
// ~/.korvane/daemon_token), revocable per-session tokens kept in memory, the bearer check
// every protected route runs, and the table of client kinds seen recently.
//
// All of it lives on the engine loop; the session map and the presence table also carry a
// lock of their own so they stay consistent should another thread ever touch them. Token
// values never reach a log line or an error text.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"

namespace korvane::daemon {

inline constexpr std::chrono::hours SESSION_TTL{24};
inline constexpr double PRESENCE_WINDOW_SECONDS = 120.0;

// Refusal texts (sent to clients; must not change).
inline constexpr const char* NOT_READY_DETAIL = "Daemon not ready";
inline constexpr const char* MISSING_BEARER_DETAIL = "Missing Bearer token";
inline constexpr const char* INVALID_TOKEN_DETAIL =
    "Invalid token \u2014 daemon may have restarted, re-read ~/.korvane/daemon_token";

// The master token.
class TokenStore {
 public:
  explicit TokenStore(std::filesystem::path token_file) : file_(std::move(token_file)) {}
  // generate_and_persist(): 32 secure random bytes as 64 lower-case hex characters, kept in
  // memory and written atomically with mode 0600 (no line end). Logs "Generated new daemon
  // auth token (persisted to <file>)". Throws IoError/CryptoError; the previous token stays.
  const std::string& generate_and_persist();
  // current_token(): nullopt until generate_and_persist() succeeded.
  const std::optional<std::string>& current_token() const { return token_; }
  // load_existing_token() for clients: the stripped content of the file, or nullopt when
  // it is missing, empty or unreadable.
  static std::optional<std::string> load_existing_token(const std::filesystem::path& file);

 private:
  std::filesystem::path file_;
  std::optional<std::string> token_;
};

// SessionInfo: one issued session token (in memory only).
struct SessionInfo {
  std::string session_id;  // 16 lower-case hex
  std::string token;       // 64 lower-case hex, the session's bearer token
  std::string client_type;
  std::optional<std::string> workspace_path;
  std::optional<std::string> project_hash;
  std::chrono::system_clock::time_point created_at, expires_at, last_seen;
  bool revoked = false;

  // The JSON form (as sessions are listed): session_id, client_type, workspace_path, project_hash, created_at,
  // expires_at, last_seen (ISO 8601 with microseconds and +00:00). Never the token.
  Json to_json() const;
};

// ISO text of a session time ("2026-01-01T00:00:00.123456+00:00").
std::string session_time_text(std::chrono::system_clock::time_point tp);

class SessionStore {
 public:
  explicit SessionStore(Clock& clock) : clock_(clock) {}

  // Issues a session valid for SESSION_TTL and logs "Created session ...".
  SessionInfo create_session(std::string client_type, std::optional<std::string> workspace_path,
                             std::optional<std::string> project_hash);
  // The active session with this token (refreshing its last_seen), or nullopt for an unknown,
  // revoked or expired token; an expired session is marked revoked on the way. Tokens are
  // compared in constant time.
  std::optional<SessionInfo> lookup(std::string_view token);
  // Marks the session revoked (logs "Revoked session ..."); also finds one already revoked.
  // False when no session has this id.
  bool revoke(std::string_view session_id);
  // Every session not revoked, in creation order (expired ones not yet caught included).
  std::vector<SessionInfo> list_sessions() const;
  // Sessions neither revoked nor past their expiry, in creation order.
  std::vector<SessionInfo> active_sessions() const;
  // Deletes every session past its expiry, revoked or not; returns how many.
  size_t sweep_expired();

 private:
  Clock& clock_;
  mutable std::recursive_mutex mu_;
  std::vector<SessionInfo> sessions_;  // creation order; tokens are unique
};

struct PresenceSnapshot {
  bool vscode = false;  // cursor, vscode or windsurf
  bool desktop = false;
  bool browser = false;
  bool any = false;
  std::vector<std::string> types;  // sorted ascending
};

// Which kinds of client were seen within PRESENCE_WINDOW_SECONDS (monotonic clock).
class PresenceTable {
 public:
  explicit PresenceTable(Clock& clock) : clock_(clock) {}
  // mark_seen(): `client_type` is stored as given (callers lower-case it).
  void mark_seen(const std::string& client_type);
  PresenceSnapshot snapshot() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, double> last_seen_;
};

// The outcome of the bearer check for one request.
struct Access {
  // kDashboard: a dashboard API request with a valid dashboard session cookie (only
  // requests under /dashboard/api/ are checked for one).
  enum class Kind { kNotReady, kMissing, kInvalid, kMaster, kSession, kDashboard };
  Kind kind = Kind::kMissing;
  std::string session_id;  // for kSession

  bool admitted() const {
    return kind == Kind::kMaster || kind == Kind::kSession || kind == Kind::kDashboard;
  }
  bool master() const { return kind == Kind::kMaster; }
  // For refusals: the status (503 or 401) and the detail text.
  int refusal_status() const;
  const char* refusal_detail() const;
};

// require_bearer's check. `authorization` is the Authorization header, if any. A session
// token's lookup refreshes its last_seen.
Access check_bearer(std::optional<std::string_view> authorization,
                    const std::optional<std::string>& master_token, SessionStore& sessions);

}  // namespace korvane::daemon
