// Shared pieces of the benchmarks that measure through the real daemon: a project seeded
// with encrypted episodes the way the episodic store writes them, a daemon serving it, a
// kept-alive loopback client, percentiles and the machine's load average.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_harness.h"

namespace korvane::bench {

// Writes `rows` episodes ("episode <i> about a decision taken while fixing the build", in
// `topics` topics, one session per 50) into the default project of `home` with the real
// master-key derivation, so the daemon can read them.
void build_project(const testing::DaemonHome& home, int64_t rows, int topics = 200);

// A daemon serving `home` on a free loopback port with logging at WARNING; `env` adds
// variables. Waits until it answers and its start-up work is done, then reads its token.
struct DaemonFixture {
  explicit DaemonFixture(const testing::DaemonHome& home,
                         std::vector<std::pair<std::string, std::string>> env = {});
  ~DaemonFixture();

  std::unique_ptr<testing::DaemonProcess> daemon;
  int port = 0;
  std::string token;
};

// One kept-alive loopback connection to the daemon, authenticated with its token.
class Client {
 public:
  Client(int port, std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs `body` to `path`; answers the response body. Throws on a transport failure or a
  // status other than 200.
  const std::string& post(const std::string& path, const std::string& body);

 private:
  std::string base_;
  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string response_;
};

// The p-th percentile (0..1) by nearest rank of `v`; 0 when empty.
double percentile(std::vector<double> v, double p);
double load_average_1min();
double rss_mib(pid_t pid);

}  // namespace korvane::bench
