// The daemon under hostile load: /health latency while worst-case bodies are parsed, and
// resident memory while 64 unauthenticated connections announce 16 MB bodies.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/daemon_harness.h"

namespace korvane {
namespace {

using testing::DaemonHome;
using testing::DaemonProcess;
using testing::http_request;

// Builds a flat JSON object with a query field and n numeric keys: for n = 2 it returns {"query":
// "anything", "k0": 0, "k1": 1}.
std::string object_with_keys(int64_t n) {
  std::string body = R"({"query": "anything")";
  for (int64_t i = 0; i < n; ++i) body += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  return body + "}";
}

// Starts a daemon on a fresh home and reads its token. home is declared before process because
// process is constructed from it, and member order fixes construction order.
struct Daemon {
  Daemon() : process(home, {.args = {"--port", std::to_string(testing::free_port_window()), "--no-tray"}}) {
    port = process.wait_ready(home);
    // The >> read takes the first whitespace-delimited word of the token file.
    std::ifstream(home.file("daemon_token")) >> token;
  }
  ~Daemon() { process.stop(SIGTERM); }
  long rss_kib() const { return testing::resident_kib(process.pid()); }
  DaemonHome home;
  DaemonProcess process;
  int port = 0;
  std::string token;
};

// /health from a second connection while the largest accepted body (16 MiB, about 1.3
// million keys) is sent to /tools/recall again and again.
void BM_HealthWhileParsingWorstCaseBody(benchmark::State& state) {
  Daemon d;
  std::string body = object_with_keys(1300000);
  // Cuts the body to under 16 MiB. The loop then trims the partial last pair back to its comma,
  // and the comma becomes the closing brace, so '..., "k9": 9, "k1' ends as '..., "k9": 9}'.
  body.resize(std::min(body.size(), size_t{16 * 1024 * 1024 - 1}));
  while (!body.empty() && body.back() != ',') body.pop_back();
  body.back() = '}';
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop) http_request("POST", d.port, "/tools/recall", {{"Authorization", "Bearer " + d.token}}, body, true);
  });
  // Half a second lets the first large body reach the parser before /health is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    http_request("GET", d.port, "/health");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  load.join();
  std::sort(ms.begin(), ms.end());
  // With the 300 fixed iterations, the indices are 150 for p50 and 297 for p99.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_HealthWhileParsingWorstCaseBody)->Iterations(300)->Unit(benchmark::kMillisecond);

// Resident memory while 64 connections without a token announce 16 MB bodies and send
// their first megabyte.
void BM_ResidentMemoryUnderUnauthenticatedBodies(benchmark::State& state) {
  Daemon d;
  // The request carries no Authorization header and announces 16,000,000 bytes, while only 1 MiB
  // follows.
  std::string head = "POST /tools/remember HTTP/1.1\r\nHost: x\r\nContent-Length: 16000000\r\n\r\n";
  std::string part(1024 * 1024, 'x');
  long before = d.rss_kib(), peak = before;
  for (auto _ : state) {
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
      // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE, and MSG_DONTWAIT lets the 1 MiB
      // send return with part of it unsent instead of blocking on a full buffer.
      int fd = testing::connect_loopback(d.port);
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      ::send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      fds.push_back(fd);
      // RSS is sampled after every connection and again after the 500 ms pause, and peak keeps the
      // highest reading across all three iterations.
      peak = std::max(peak, d.rss_kib());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peak = std::max(peak, d.rss_kib());
    // Closing the sockets before the next iteration keeps at most 64 of these connections open at
    // once.
    for (int fd : fds) ::close(fd);
  }
  state.counters["rss_before_MiB"] = before / 1024.0;
  state.counters["rss_peak_MiB"] = peak / 1024.0;
}
BENCHMARK(BM_ResidentMemoryUnderUnauthenticatedBodies)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
