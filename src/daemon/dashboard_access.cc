/*
 * Keeps two lists, one of hashed one-time codes and one of session secrets, each entry with a
 * monotonic expiry. issue_code adds a code, redeem_code consumes one and adds a session, and
 * session_valid and end_session look sessions up. Every public method hashes its input before
 * taking mu_, then works on the vectors under that lock.
 */
#include "daemon/dashboard_access.h"

#include <algorithm>

#include "base/ids.h"

namespace korvane::daemon {

void DashboardAccess::sweep(double now) {
  // An entry whose expiry equals now counts as expired, which matches the live test in take
  // (expires > now).
  auto expired = [now](const Entry& e) { return e.expires <= now; };
  std::erase_if(codes_, expired);
  std::erase_if(sessions_, expired);
}

bool DashboardAccess::take(std::vector<Entry>& entries, const std::string& hash, double now) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (constant_time_equals(it->hash, hash)) {
      const bool live = it->expires > now;
      // The matching entry is removed even when it has expired, so the first use of a code spends
      // it whatever the result.
      entries.erase(it);
      return live;
    }
  }
  return false;
}

std::string DashboardAccess::issue_code() {
  std::string code = random_hex(32);
  std::string hash = sha256_hex(code);
  std::lock_guard lock(mu_);
  const double now = clock_.monotonic_seconds();
  sweep(now);
  // A flood of requests for links cannot grow memory without bound.
  if (codes_.size() >= DASHBOARD_MAX_PENDING_CODES) codes_.erase(codes_.begin());
  codes_.push_back({std::move(hash), now + DASHBOARD_CODE_TTL_SECONDS});
  return code;
}

std::optional<std::string> DashboardAccess::redeem_code(std::string_view code) {
  if (code.empty()) return std::nullopt;
  const std::string hash = sha256_hex(code);
  std::string secret = random_hex(32);
  std::lock_guard lock(mu_);
  const double now = clock_.monotonic_seconds();
  if (!take(codes_, hash, now)) return std::nullopt;
  sweep(now);
  // At 64 sessions the oldest sign-in is dropped to make room, so a 65th sign-in ends the first
  // session.
  if (sessions_.size() >= DASHBOARD_MAX_SESSIONS) sessions_.erase(sessions_.begin());
  sessions_.push_back({sha256_hex(secret), now + DASHBOARD_SESSION_TTL_SECONDS});
  return secret;
}

bool DashboardAccess::session_valid(std::string_view secret) {
  if (secret.empty()) return false;
  const std::string hash = sha256_hex(secret);
  std::lock_guard lock(mu_);
  const double now = clock_.monotonic_seconds();
  sweep(now);
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const Entry& e) { return constant_time_equals(e.hash, hash); });
}

void DashboardAccess::end_session(std::string_view secret) {
  if (secret.empty()) return;
  const std::string hash = sha256_hex(secret);
  std::lock_guard lock(mu_);
  take(sessions_, hash, clock_.monotonic_seconds());
}

std::string dashboard_login_url(uint16_t port, std::string_view code) {
  return "http://127.0.0.1:" + std::to_string(port) + "/dashboard/login?code=" + std::string(code);
}

}  // namespace korvane::daemon
