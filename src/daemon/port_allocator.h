// Choosing and publishing the daemon's port: the first free loopback port of a window of
// MAX_ATTEMPTS ports, written to ~/.korvane/daemon_port for clients. Main thread (the
// probe) and clients (read_persisted_port).
#pragma once

#include <optional>

#include "base/errors.h"
#include "daemon/daemon_paths.h"

namespace korvane::daemon {

class NoFreePortError : public Error {
 public:
  using Error::Error;
};

// find_free_port(): for preferred + 0 .. preferred + MAX_ATTEMPTS - 1, binds a probe socket
// (address reuse on) to 127.0.0.1 and that port; the first that binds is closed again,
// logged ("Selected daemon port: N") and returned. Ports above 65535 count as taken.
// Throws NoFreePortError("No free port available in range A..B") when none binds.
int find_free_port(int preferred);

// persist_port(): writes the port in decimal, no line end, replacing the file atomically.
// Throws IoError on failure.
void persist_port(const DaemonPaths& paths, int port);

// Withdraws the port at shut-down: deletes daemon_port when it still names `port`, so no
// client mistakes whatever takes the freed port next for this daemon. Never throws.
void withdraw_port(const DaemonPaths& paths, int port);

// read_persisted_port(): the port in daemon_port, or nullopt when the file is missing,
// unreadable or not a port number (1 to 65535).
std::optional<int> read_persisted_port(const DaemonPaths& paths);

}  // namespace korvane::daemon
