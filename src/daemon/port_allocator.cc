/*
 * Probes loopback ports by binding and closing a throwaway socket, then records the chosen port in
 * the daemon_port file. At shut-down the file is removed only if it still names this daemon's
 * port. read_persisted_port is the parser that both withdraw_port and clients rely on, so a file
 * it rejects counts as absent.
 */
#include "daemon/port_allocator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace korvane::daemon {

namespace {

bool can_bind(int port) {
  if (port < 1 || port > 65535) return false;
  // The probe is only a snapshot: another process may take the port once this socket is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int find_free_port(int preferred) {
  // If preferred is 65535, offset 1 gives 65536, which can_bind rejects without opening a socket.
  for (int offset = 0; offset < MAX_ATTEMPTS; ++offset) {
    int port = preferred + offset;
    if (can_bind(port)) {
      named_logger<"korvane_daemon.port">()->info("Selected daemon port: {}", port);
      return port;
    }
  }
  throw NoFreePortError("No free port available in range " + std::to_string(preferred) + ".." +
                        std::to_string(preferred + MAX_ATTEMPTS - 1));
}

void persist_port(const DaemonPaths& paths, int port) {
  auto file = paths.daemon_port_file();
  write_file_atomic(file, std::to_string(port));
  named_logger<"korvane_daemon.port">()->debug("Wrote daemon port to {}", file.string());
}

void withdraw_port(const DaemonPaths& paths, int port) {
  try {
    // nullopt compares unequal to any port, so a missing or garbled file is left alone, as is one
    // rewritten with another daemon's port.
    if (read_persisted_port(paths) != port) return;
    std::error_code ec;
    std::filesystem::remove(paths.daemon_port_file(), ec);
    if (ec) {
      named_logger<"korvane_daemon.port">()->warn("Cannot remove {}: {}",
                                                  paths.daemon_port_file().string(), ec.message());
    }
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.port">()->warn("Cannot withdraw the daemon port: {}", e.what());
  }
}

std::optional<int> read_persisted_port(const DaemonPaths& paths) {
  try {
    auto text = read_file(paths.daemon_port_file());
    if (!text) return std::nullopt;
    std::string s = py_strip(*text);
    int port = 0;
    // from_chars rejects a sign or trailing text, so "+80" and "80x" give nullopt, while " 8080\n"
    // is stripped to 8080.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    // Port 0 is rejected here too.
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace korvane::daemon
