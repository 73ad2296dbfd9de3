/*
 * Implements the daemon benchmark helpers declared in the header. build_project seeds a project
 * in-process and builds its keyword index before any daemon opens that home. DaemonFixture then
 * starts the daemon on the home, waits for it to answer and for a settle period, and reads its
 * bearer token. Client sends authenticated POSTs over one reused libcurl handle. percentile,
 * rss_mib and load_average_1min are plain helpers over samples and /proc files, and the two /proc
 * readers return 0 when the file or line is missing.
 */
#include "daemon_bench_support.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "integration/daemon/local_engine.h"
#include "memory/keyword_index.h"
#include "seed_episodes.h"
#include "support/run_sync.h"

namespace korvane::bench {

void build_project(const testing::DaemonHome& home, int64_t rows, int topics) {
  testing::LocalEngine local(home);
  seed_episodes(local.project(), rows, topics);
  // The keyword index rows a remember writes with each memory: a daemon opening the project
  // then has no first pass over the whole history to run beside the measured requests.
  testing::run_sync(local.io, local.project().ext<keyword::KeywordIndex>().index_existing());
}

// The port comes from free_port_window, and close_stderr is false so the child's stderr stays
// readable for the error message thrown when wait_ready returns 0.
DaemonFixture::DaemonFixture(const testing::DaemonHome& home,
                             std::vector<std::pair<std::string, std::string>> env) {
  daemon = std::make_unique<testing::DaemonProcess>(
      home, testing::DaemonProcess::Options{
                .args = {"--port", std::to_string(testing::free_port_window()), "--no-tray",
                         "--log-level", "WARNING"},
                .env = std::move(env),
                .close_stderr = false});
  port = daemon->wait_ready(home, 60);
  if (port == 0) throw std::runtime_error("daemon did not start: " + daemon->stderr_text());
  // Start-up work in the background (key loading, indexing the seeded episodes) ends
  // before the measured requests begin.
  int settle_seconds = 3;
  // BENCH_SETTLE_SECONDS overrides the default of 3; a value atoi cannot read becomes 0, which
  // skips the wait entirely.
  if (const char* s = std::getenv("BENCH_SETTLE_SECONDS")) settle_seconds = std::atoi(s);
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  // Only the first line of the daemon_token file is taken as the token.
  std::ifstream in(home.file("daemon_token"));
  std::getline(in, token);
}

DaemonFixture::~DaemonFixture() { daemon->stop(SIGTERM); }

namespace {
// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the full byte count, since any other return value makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
}  // namespace

Client::Client(int port, std::string token) {
  base_ = "http://127.0.0.1:" + std::to_string(port);
  curl_ = curl_easy_init();
  headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  // An empty Expect header stops libcurl from sending Expect: 100-continue on larger POST bodies
  // and then waiting for the server's interim reply.
  headers_ = curl_slist_append(headers_, "Expect:");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response_);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
}

Client::~Client() {
  curl_slist_free_all(headers_);
  curl_easy_cleanup(curl_);
}

// The returned reference is to response_, so the next post call clears and overwrites it; copy it
// if it must outlive that call. Reusing the one handle lets libcurl keep the connection open
// between calls.
const std::string& Client::post(const std::string& path, const std::string& body) {
  url_ = base_ + path;
  response_.clear();
  curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
  // libcurl does not copy POSTFIELDS data, so body must stay alive until curl_easy_perform
  // returns, which happens within this call.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  CURLcode rc = curl_easy_perform(curl_);
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error(path + " failed: " + std::string(curl_easy_strerror(rc)) + " " +
                             std::to_string(status) + " " + response_);
  }
  return response_;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank with rounding: for 5 samples and p 0.5, i = 0.5*4+0.5 = 2.5, truncated to 2, the
  // middle value; the min guards against p above 1.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line like "VmRSS:   12345 kB": stod skips the spaces after the 6-character prefix and
    // stops at " kB", and dividing the kB figure by 1024 gives MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double load_average_1min() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace korvane::bench
