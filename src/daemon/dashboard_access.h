// Access to the local dashboard: one-time sign-in codes issued to holders of the master token
// (`korvane dashboard`, the tray's "Open dashboard"), and the browser sessions a code is
// exchanged for. Only SHA-256 hashes of codes and session secrets are kept, in memory, so
// neither can be read back; a restart ends every session.
//
// Shared by the engine loop (the dashboard routes) and the tray thread (which asks for a link
// in-process): every operation takes the object's lock. Secrets never reach a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace korvane::daemon {

// A sign-in code is good for one use within this many seconds of being issued.
inline constexpr double DASHBOARD_CODE_TTL_SECONDS = 60.0;
// A dashboard session lasts this long from sign-in.
inline constexpr double DASHBOARD_SESSION_TTL_SECONDS = 8 * 3600.0;
// Codes not yet used beyond this many are dropped, oldest first.
inline constexpr size_t DASHBOARD_MAX_PENDING_CODES = 32;
// Sessions beyond this many are dropped, oldest first.
inline constexpr size_t DASHBOARD_MAX_SESSIONS = 64;

// The name of the session cookie (sent to browsers; must not change while sessions live).
inline constexpr const char* DASHBOARD_COOKIE = "korvane_dashboard";

class DashboardAccess {
 public:
  // `clock` must outlive this object and be safe to read from any thread.
  explicit DashboardAccess(Clock& clock) : clock_(clock) {}

  // A new sign-in code (32 random bytes as hex). Throws CryptoError when randomness fails.
  std::string issue_code();
  // Exchanges a code for a new session secret (32 random bytes as hex). nullopt when the code
  // is unknown, already used or expired. A code works once whatever the outcome.
  std::optional<std::string> redeem_code(std::string_view code);
  // Whether `secret` belongs to a session that has not expired or ended.
  bool session_valid(std::string_view secret);
  // Ends the session of `secret` (sign-out); nothing when there is none.
  void end_session(std::string_view secret);

 private:
  struct Entry {
    std::string hash;  // SHA-256 hex of the code or secret
    double expires;    // monotonic seconds
  };
  void sweep(double now);
  static bool take(std::vector<Entry>& entries, const std::string& hash, double now);

  Clock& clock_;
  std::mutex mu_;
  std::vector<Entry> codes_;     // issue order
  std::vector<Entry> sessions_;  // sign-in order
};

// The sign-in address of `code` on the daemon's `port`:
// "http://127.0.0.1:<port>/dashboard/login?code=<code>".
std::string dashboard_login_url(uint16_t port, std::string_view code);

}  // namespace korvane::daemon
