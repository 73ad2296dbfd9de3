// Test harness: runs the real korvane-daemon binary in a temporary HOME and talks to it over
// loopback HTTP (libcurl) or raw sockets. A daemon still running when its handle dies is
// killed and reaped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/processes.h"
#include "support/temp_home.h"

namespace korvane::testing {

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string error;                           // transport failure
  std::optional<std::string> header(const std::string& lower_name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP request with libcurl (5-second time-out). `no_expect` suppresses curl's
// "Expect: 100-continue" for bodies.
HttpResult http_request(const std::string& method, int port, const std::string& target,
                        const HeaderList& headers = {}, const std::string& body = "",
                        bool no_expect = false);

// Sends raw bytes on a fresh loopback connection and returns what comes back until the
// peer closes or `timeout_ms` passes.
std::string raw_exchange(int port, const std::string& bytes, int timeout_ms = 3000);

// A listening loopback socket (port 0 asks the system for one).
class Listener {
 public:
  explicit Listener(int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A blocking loopback connection to `port` (5-second receive time-out), or -1. A
// `receive_buffer` above 0 shrinks the socket's receive buffer first.
int connect_loopback(int port, int receive_buffer = 0);

// Resident memory of a process in KiB (-1 when unknown) and its open descriptors.
long resident_kib(pid_t pid);
size_t open_descriptors(pid_t pid);

// A base port whose whole window of 50 ports is free right now.
int free_port_window();

// The daemon's home (<tmp>/.korvane) and workspace live in `tmp`.
struct DaemonHome {
  TempDir tmp;
  std::filesystem::path home() const { return tmp.path() / ".korvane"; }
  std::filesystem::path file(const std::string& name) const { return home() / name; }
  std::string log_text() const;
};

class DaemonProcess {
 public:
  struct Options {
    std::vector<std::string> args{};
    std::vector<std::pair<std::string, std::string>> env{};  // added to the environment
    bool close_stderr = false;
    std::string binary{};  // empty: the daemon of this build
  };
  DaemonProcess(const DaemonHome& home, Options options);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status after the process ended by itself within `seconds`; nullopt otherwise.
  std::optional<int> wait_exit(double seconds);
  // Waits for daemon_port to name a port whose /health answers 200; returns that port, or 0
  // when the process exits or the time passes first. (A parallel test may take the port
  // asked for, so the daemon may have moved on to the next.)
  int wait_ready(const DaemonHome& home, double seconds = 20.0);
  // Polls /health on `port` until it answers 200 (true) or the process exits / time passes.
  bool wait_healthy(int port, double seconds = 20.0);
  // Sends `sig` and waits for the exit status (nullopt after `seconds`).
  std::optional<int> stop(int sig, double seconds = 15.0);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path out_, err_;
};

}  // namespace korvane::testing
