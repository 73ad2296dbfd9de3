/*
 * Starts the daemon binary with posix_spawn in a temporary HOME, with its output sent to files,
 * and talks to it over loopback through libcurl or plain sockets. DaemonProcess polls waitpid
 * without blocking, so the readiness and health waits end early when the child dies, and the
 * cached exit status answers every later call. Its destructor kills and reaps a child that has not
 * been reaped yet. free_port_window probes ports by binding short-lived Listener sockets, and the
 * /proc readers report a process's memory and descriptor use.
 */
#include "support/daemon_harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// The current process environment, which the DaemonProcess constructor copies, minus a few
// entries, into the child's environment.
extern char** environ;

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

// libcurl write callback that appends each body chunk to the std::string given as WRITEDATA;
// returning anything other than size * n would make curl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl header callback, called once per line, including the status line and the blank
// terminator, which have no colon and are skipped. Names are lower-cased so that
// HttpResult::header lookups ignore case, and a repeated header keeps only its last value.
// Example: "Content-Type: text/plain\r\n" is stored as content-type -> text/plain.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

// A missing or unreadable file gives an empty string, which wait_ready takes to mean that no port
// has been written yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Exact-match lookup, so the argument must already be lower-case like the stored names.
std::optional<std::string> HttpResult::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpResult http_request(const std::string& method, int port, const std::string& target,
                        const HeaderList& headers, const std::string& body, bool no_expect) {
  // Static initialisation runs curl_global_init exactly once, even with several threads, before
  // the first easy handle is made.
  static bool init = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)init;
  HttpResult r;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Generous: a loaded machine may take seconds over a request of several megabytes, and a
  // sanitizer build ten times as long (KORVANE_TEST_HTTP_TIMEOUT_MS, which the Makefile sets
  // for those builds).
  static const long timeout_ms = [] {
    // Read once per process; an unset, non-numeric or non-positive value falls back to 30 seconds.
    const char* v = std::getenv("KORVANE_TEST_HTTP_TIMEOUT_MS");
    const long ms = v ? std::atol(v) : 0;
    return ms > 0 ? ms : 30000L;
  }();
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Stops curl from using signals for its timeouts, which it would otherwise do in a
  // multi-threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // A header with an empty value makes curl drop its own default for that name.
  if (no_expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // HEAD goes through NOBODY, because a custom HEAD method would make curl wait for a body that
  // never comes.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // An empty POST still sets POSTFIELDS so a zero length is sent. The explicit size means bodies
  // that contain zero bytes are sent in full.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(curl);
  // A transport failure leaves status 0 and curl's message in error; an HTTP error status is not
  // counted as an error here.
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

// Returns an empty string when the connection is refused. Sending stops at the first failed send,
// and MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE. Reading polls in 50 ms
// slices until the peer closes, recv fails or the deadline passes, so a peer that keeps the
// connection open costs the full timeout.
std::string raw_exchange(int port, const std::string& bytes, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ok_ is true only if both bind and listen succeed. getsockname reads back the bound port, which
// is the one the system chose when port is 0.
Listener::Listener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { ::close(fd_); }

// Tries up to 100 random bases. Each Listener is closed before the next port is probed, and the
// probe stops at the first busy port. Returns 0 when no window was found. A port that is free now
// can still be taken before the daemon binds it.
int free_port_window() {
  // Below the ephemeral range, so outgoing connections of parallel tests never sit on it.
  static std::mt19937 rng(std::random_device{}());
  // The upper bound is 31950, so the last port of a window, base + 49, stays below 32000.
  std::uniform_int_distribution<int> pick(20000, 32000 - 50);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int base = pick(rng);
    bool all_free = true;
    for (int p = base; p < base + 50 && all_free; ++p) {
      Listener l(p);
      all_free = l.ok();
    }
    if (all_free) return base;
  }
  return 0;
}

// The receive buffer is set before connect because the receive window is settled while the
// connection is set up. The 5-second SO_RCVTIMEO makes a blocking recv fail instead of hanging.
int connect_loopback(int port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// /proc reports VmRSS in kB. atol skips the padding after the colon and stops at the unit. Returns
// -1 when the process or the line is absent.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// An error opening or advancing the iterator ends the count, so a process that has gone away
// reports 0 or a partial count.
size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string DaemonHome::log_text() const { return slurp(home() / "logs" / "daemon.log"); }

// Output file names combine the test process id and this object's address, so two daemons never
// write to the same files. The workspace is created because KORVANE_PROJECT_CWD below points at
// it.
DaemonProcess::DaemonProcess(const DaemonHome& home, Options options) {
  out_ = home.tmp.path() / ("stdout-" + std::to_string(::getpid()) + "-" +
                            std::to_string(reinterpret_cast<uintptr_t>(this)));
  err_ = out_;
  err_ += ".err";
  fs::create_directories(home.tmp.path() / "workspace");

  std::vector<std::string> env;
  // HOME, every KORVANE_ variable and the session-bus address are dropped, so the daemon sees only
  // the temporary home and none of the calling shell's settings. Entries from options.env are
  // appended after the fixed ones.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("KORVANE_", 0) == 0 ||
        kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.tmp.path().string());
  env.push_back("KORVANE_PROJECT_CWD=" + (home.tmp.path() / "workspace").string());
  env.push_back("KORVANE_TELEMETRY_ENABLED=false");
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);

  std::vector<std::string> args = {options.binary.empty() ? std::string(KORVANE_DAEMON_BINARY)
                                                          : options.binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // argv and envp point into args and env, so both vectors must stay alive until posix_spawn
  // returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin comes from /dev/null. stdout, and stderr unless close_stderr is set, go to owner-only
  // files that are truncated on each spawn.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (options.close_stderr) {
    posix_spawn_file_actions_addclose(&fa, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // argv[0] is used as a path, with no PATH search. On failure pid_ becomes -1, so wait_exit
  // returns nullopt and the destructor does nothing.
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) pid_ = -1;
}

// Without this, a test that ends early would leave the daemon running and a zombie behind.
DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

// Polls waitpid with WNOHANG every 20 ms; with seconds 0 it checks exactly once. Once the child is
// reaped, status_ is reused and waitpid is not called again. Death by a signal maps to 128 plus
// the signal number, as shells do; for example, SIGKILL (9) gives 137.
std::optional<int> DaemonProcess::wait_exit(double seconds) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!reaped_) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return 128 + WTERMSIG(status_);
}

// Returns 0 as soon as the child has exited. daemon_port is reread on every round because it may
// appear late or change. atoi reads only the leading digits, and the port counts only once /health
// answers 200 on it.
int DaemonProcess::wait_ready(const DaemonHome& home, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait_exit(0)) return 0;
    std::string text = slurp(home.home() / "daemon_port");
    int port = text.empty() ? 0 : std::atoi(text.c_str());
    if (port > 0 && http_request("GET", port, "/health").status == 200) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Like wait_ready, but the port is already known.
bool DaemonProcess::wait_healthy(int port, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait_exit(0)) return false;
    if (http_request("GET", port, "/health").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// No signal is sent to a process that has already been reaped or was never started. The wait then
// returns the cached status, or nullopt.
std::optional<int> DaemonProcess::stop(int sig, double seconds) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  return wait_exit(seconds);
}

// Both files are read whole on each call, so later calls also see output written in between.
std::string DaemonProcess::stdout_text() const { return slurp(out_); }
std::string DaemonProcess::stderr_text() const { return slurp(err_); }

}  // namespace korvane::testing
