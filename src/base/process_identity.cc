/*
 * Probes and names this process on POSIX: a null-signal liveness check, the pid, an agent id cut
 * from a UUID4, and URL-safe unpadded Base64 for access tokens.
 */
#include "base/process_identity.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/ids.h"

namespace korvane {

bool is_process_alive(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // kill fails with EPERM when the process exists but may not be signalled by this one; any other
  // error, such as ESRCH, means no such process.
  return errno == EPERM;
}

long current_pid() { return static_cast<long>(::getpid()); }

std::string make_agent_id(const std::string& product_type, Random& random) {
  std::string id = uuid4(random);
  return product_type + "-" + id.substr(0, 8);
}

std::string base64_url_nopad(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte yields two characters and two leftover bytes yield three, with no padding.
  // For example, 32 bytes make ten full groups (40 characters) plus two bytes (3), 43 in all.
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string new_access_token() {
  std::vector<unsigned char> bytes = random_bytes(32);
  return base64_url_nopad(bytes.data(), bytes.size());
}

}  // namespace korvane
