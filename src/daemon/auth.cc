/*
 * Implements the daemon's access control: a master token generated at start-up and written to its
 * file, in-memory session tokens with a fixed lifetime, a table of client kinds seen recently, and
 * the bearer check that tries the master token first and then a session. Every SessionStore method
 * holds its lock for the whole call. lookup refreshes last_seen and marks a session it finds
 * expired as revoked, while sweep_expired later deletes expired entries. The Access that
 * check_bearer returns decides admission and supplies the refusal status and text.
 */
#include "daemon/auth.h"

#include <algorithm>

#include "base/fs.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"

namespace korvane::daemon {

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The file is written before token_ is assigned, so if the write throws, current_token() still
// returns the previous token.
const std::string& TokenStore::generate_and_persist() {
  std::string token = random_hex(32);
  write_secret_file(file_, token);
  token_ = std::move(token);
  named_logger<"korvane_daemon.auth">()->info("Generated new daemon auth token (persisted to {})",
                                              file_.string());
  return *token_;
}

std::optional<std::string> TokenStore::load_existing_token(const std::filesystem::path& file) {
  try {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    // Stripping lets a file that ends in a newline still match; a blank file counts as having no
    // token.
    std::string s = py_strip(*text);
    if (s.empty()) return std::nullopt;
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string session_time_text(std::chrono::system_clock::time_point tp) {
  return iso_format(DateTime::from_system(tp));
}

Json SessionInfo::to_json() const {
  Json j = Json::object();
  j["session_id"] = session_id;
  j["client_type"] = client_type;
  j["workspace_path"] = optional_text(workspace_path);
  j["project_hash"] = optional_text(project_hash);
  j["created_at"] = session_time_text(created_at);
  j["expires_at"] = session_time_text(expires_at);
  j["last_seen"] = session_time_text(last_seen);
  return j;
}

SessionInfo SessionStore::create_session(std::string client_type,
                                         std::optional<std::string> workspace_path,
                                         std::optional<std::string> project_hash) {
  std::lock_guard lock(mu_);
  SessionInfo s;
  // random_hex takes a byte count: 8 bytes give the 16-character id and 32 bytes give the
  // 64-character token.
  s.session_id = random_hex(8);
  s.token = random_hex(32);
  s.client_type = std::move(client_type);
  s.workspace_path = std::move(workspace_path);
  s.project_hash = std::move(project_hash);
  s.created_at = clock_.wall_now();
  // Expiry is fixed at creation; lookup refreshes last_seen but never extends expires_at.
  s.expires_at = s.created_at + SESSION_TTL;
  s.last_seen = s.created_at;
  sessions_.push_back(s);
  named_logger<"korvane_daemon.sessions">()->info(
      "Created session {} for {} (workspace={}, hash={})", s.session_id, s.client_type,
      s.workspace_path.value_or("None"), s.project_hash.value_or("None"));
  return s;
}

std::optional<SessionInfo> SessionStore::lookup(std::string_view token) {
  std::lock_guard lock(mu_);
  SessionInfo* found = nullptr;
  // The scan does not stop at the first match, so its duration does not depend on where the token
  // sits.
  for (auto& s : sessions_) {
    if (constant_time_equals(s.token, token)) found = &s;
  }
  if (!found || found->revoked) return std::nullopt;
  auto now = clock_.wall_now();
  // Only a time strictly past expiry fails, so a session whose expires_at equals now is still
  // accepted.
  if (found->expires_at < now) {
    found->revoked = true;
    return std::nullopt;
  }
  found->last_seen = now;
  return *found;
}

bool SessionStore::revoke(std::string_view session_id) {
  std::lock_guard lock(mu_);
  for (auto& s : sessions_) {
    if (s.session_id == session_id) {
      s.revoked = true;
      named_logger<"korvane_daemon.sessions">()->info("Revoked session {}", s.session_id);
      return true;
    }
  }
  return false;
}

std::vector<SessionInfo> SessionStore::list_sessions() const {
  std::lock_guard lock(mu_);
  std::vector<SessionInfo> out;
  for (const auto& s : sessions_) {
    if (!s.revoked) out.push_back(s);
  }
  return out;
}

std::vector<SessionInfo> SessionStore::active_sessions() const {
  std::lock_guard lock(mu_);
  auto now = clock_.wall_now();
  std::vector<SessionInfo> out;
  for (const auto& s : sessions_) {
    if (!s.revoked && !(s.expires_at < now)) out.push_back(s);
  }
  return out;
}

size_t SessionStore::sweep_expired() {
  std::lock_guard lock(mu_);
  auto now = clock_.wall_now();
  size_t before = sessions_.size();
  // Only expiry decides removal: a revoked session that has not expired stays in the list, hidden
  // by list_sessions, until it expires.
  std::erase_if(sessions_, [&](const SessionInfo& s) { return s.expires_at < now; });
  size_t removed = before - sessions_.size();
  if (removed > 0)
    named_logger<"korvane_daemon.sessions">()->debug("Swept {} expired sessions", removed);
  return removed;
}

void PresenceTable::mark_seen(const std::string& client_type) {
  double now = clock_.monotonic_seconds();
  std::lock_guard lock(mu_);
  last_seen_[client_type] = now;
}

PresenceSnapshot PresenceTable::snapshot() const {
  // For example, at monotonic time 1000 the cutoff is 880, so a client seen at 880 still counts as
  // present.
  double cutoff = clock_.monotonic_seconds() - PRESENCE_WINDOW_SECONDS;
  PresenceSnapshot snap;
  {
    std::lock_guard lock(mu_);
    for (const auto& [type, seen] : last_seen_) {
      if (seen >= cutoff) snap.types.push_back(type);  // std::map keeps them sorted
    }
  }
  auto has = [&](const char* t) {
    return std::find(snap.types.begin(), snap.types.end(), t) != snap.types.end();
  };
  snap.vscode = has("cursor") || has("vscode") || has("windsurf");
  snap.desktop = has("desktop");
  snap.browser = has("browser");
  snap.any = !snap.types.empty();
  return snap;
}

// Only the not-ready case gives 503; a missing, invalid or otherwise refused token gives 401.
int Access::refusal_status() const { return kind == Kind::kNotReady ? 503 : 401; }

const char* Access::refusal_detail() const {
  switch (kind) {
    case Kind::kNotReady:
      return NOT_READY_DETAIL;
    case Kind::kMissing:
      return MISSING_BEARER_DETAIL;
    default:
      return INVALID_TOKEN_DETAIL;
  }
}

Access check_bearer(std::optional<std::string_view> authorization,
                    const std::optional<std::string>& master_token, SessionStore& sessions) {
  Access a;
  // Before start-up has made a token, every request is not-ready, whatever header it carries.
  if (!master_token) {
    a.kind = Access::Kind::kNotReady;
    return a;
  }
  auto lower_prefix = [](std::string_view h) {
    static constexpr std::string_view kBearer = "bearer ";
    if (h.size() < kBearer.size()) return false;
    for (size_t i = 0; i < kBearer.size(); ++i) {
      char c = h[i];
      // Only ASCII A–Z are lowered, so "BEARER x" and "bearer x" both pass the prefix check.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != kBearer[i]) return false;
    }
    return true;
  };
  if (!authorization || !lower_prefix(*authorization)) {
    a.kind = Access::Kind::kMissing;
    return a;
  }
  // The prefix guarantees a space at index 6, so find returns it. For "Bearer  abc " the text
  // after it strips to "abc".
  std::string token = py_strip(authorization->substr(authorization->find(' ') + 1));
  // The master token is compared before any session lookup, so a session token can never hide it.
  if (constant_time_equals(token, *master_token)) {
    a.kind = Access::Kind::kMaster;
    return a;
  }
  if (auto s = sessions.lookup(token)) {
    a.kind = Access::Kind::kSession;
    a.session_id = s->session_id;
    return a;
  }
  a.kind = Access::Kind::kInvalid;
  return a;
}

}  // namespace korvane::daemon
