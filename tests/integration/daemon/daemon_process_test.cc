// The daemon process: files and modes, the single-instance lock, port choice, signals,
// command line, log filtering and start-up failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>

#include "korvane_version.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so the exact comparisons below also catch a trailing newline.
// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories first, so a test can place a file inside a home that does not
// exist yet. The stream replaces any earlier content.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps only the permission bits, so a directory whose st_mode is 040700 compares equal to 0700u.
// A failed stat leaves the zero-initialised struct, which gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The parameter is the signal number, so the same start-and-stop scenario runs once for each value
// listed in the instantiation below.
class DaemonSignalTest : public ::testing::TestWithParam<int> {};

// Checks the files a serving daemon publishes and their modes, then sends the signal. Afterwards
// the pid and port files must be gone and the log must hold every line from start to shutdown.
TEST_P(DaemonSignalTest, ServesWithPrivateFilesAndStopsCleanlyOnSignal) {
  DaemonHome home;
  // The test stops here when the result is not positive, rather than starting a daemon on it.
  int port = free_port_window();
  ASSERT_GT(port, 0);
  DaemonProcess d(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
  // The port actually served is read back from wait_ready and replaces the requested one, so every
  // check below uses the real value.
  port = d.wait_ready(home);
  ASSERT_GT(port, 0) << d.stderr_text();

  // The port and pid files hold only the number, with no newline, because read keeps every byte.
  EXPECT_EQ(read(home.file("daemon_port")), std::to_string(port));
  EXPECT_EQ(read(home.file("daemon.pid")), std::to_string(d.pid()));
  std::string token = read(home.file("daemon_token"));
  // regex_match must match the whole file, so the token has to be exactly 64 lowercase hex
  // characters and nothing else, not even a newline.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(mode_of(home.file("daemon_token")), 0600u);
  EXPECT_EQ(mode_of(home.home()), 0700u);
  EXPECT_EQ(mode_of(home.file("logs")), 0700u);
  EXPECT_EQ(mode_of(home.file("projects")), 0700u);

  // stop gives an optional exit status. An empty one means no status was obtained, and the
  // assertion ends the test before it is dereferenced.
  auto exit_status = d.stop(GetParam());
  ASSERT_TRUE(exit_status);
  EXPECT_EQ(*exit_status, 0);
  EXPECT_FALSE(fs::exists(home.file("daemon.pid")));
  // The port is withdrawn, so no client takes whatever listens there next for the daemon.
  EXPECT_FALSE(fs::exists(home.file("daemon_port")));

  // Only the port line is matched against the full line format: tag, timestamp to the second,
  // level, then the logger name in brackets. The other lines are checked as plain substrings.
  std::string log = home.log_text();
  const std::regex line(
      R"(\[KORVANE-DAEMON\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO \[korvane_daemon\.port\] )"
      R"(Selected daemon port: )" +
      std::to_string(port));
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  // Each message only has to appear somewhere in the log. Their order is not checked.
  for (const std::string& expected :
       {"Acquired PID lock: " + home.file("daemon.pid").string(),
        "Serving on http://127.0.0.1:" + std::to_string(port),
        std::string("KORVANE Daemon v" KORVANE_VERSION " starting"),
        std::string("KORVANE Daemon ready"),
        "Received signal " + std::to_string(GetParam()) + " \xE2\x80\x94 shutting down",
        std::string("KORVANE Daemon shutting down"), std::string("Shutdown complete"),
        std::string("Released PID lock")}) {
    EXPECT_TRUE(contains(log, expected)) << expected << "\n" << log;
  }
  // The token was read before stop, so the search covers every line the daemon wrote during its
  // whole run.
  EXPECT_FALSE(contains(log, token)) << "the master token must never be logged";
  // The same lines went to standard error.
  EXPECT_TRUE(contains(d.stderr_text(), "KORVANE Daemon ready"));
}

// SIGTERM and SIGINT each get their own run, and each run builds a fresh DaemonHome.
INSTANTIATE_TEST_SUITE_P(Signals, DaemonSignalTest, ::testing::Values(SIGTERM, SIGINT));

TEST(DaemonProcessTest, SecondStartIsRefusedAndLeavesTheFirstRunning) {
  DaemonHome home;
  int port = free_port_window();
  // The first daemon must be serving before the second starts. Otherwise the two would race for
  // the lock, which is the next test's case.
  DaemonProcess first(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
  port = first.wait_ready(home);
  ASSERT_GT(port, 0) << first.stderr_text();

  // The second daemon asks for port + 10 so it does not collide with the first one's port, and a
  // refusal can only come from the lock.
  DaemonProcess second(home, {.args = {"--port", std::to_string(port + 10), "--no-tray"}});
  // An empty result means the second process had not exited within the wait, and the test stops
  // there.
  auto status = second.wait_exit(15);
  ASSERT_TRUE(status);
  // Exit code 2 marks the refusal. Its message names the holder's pid and the lock path, for
  // example "(pid=4242)".
  EXPECT_EQ(*status, 2);
  EXPECT_TRUE(contains(second.stderr_text(),
                       "Another KORVANE daemon is already running (pid=" +
                           std::to_string(first.pid()) + "). Stop it first or delete " +
                           home.file("daemon.pid").string() + " if the process is gone."))
      << second.stderr_text();
  // The refusal must not touch the lock file, and the first daemon must still answer health and
  // stop with 0.
  EXPECT_EQ(read(home.file("daemon.pid")), std::to_string(first.pid()));
  EXPECT_EQ(http_request("GET", port, "/health").status, 200);
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

TEST(DaemonProcessTest, SimultaneousStartsLeaveExactlyOneDaemon) {
  DaemonHome home;
  int port = free_port_window();
  // Both processes are launched before either is waited on, so they contend for the lock. Their
  // ports are port and port + 20, so only the lock can separate them.
  DaemonProcess a(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
  DaemonProcess b(home, {.args = {"--port", std::to_string(port + 20), "--no-tray"}});
  // Exactly one of them exits with 2; the other serves.
  DaemonProcess* loser = nullptr;
  // a is checked without waiting and b with a 0.05 wait, which paces the loop. 300 rounds
  // therefore wait about 15 in all, matching the wait_exit(15) used elsewhere. The loop ends as
  // soon as one process has exited.
  for (int i = 0; i < 300 && !loser; ++i) {
    if (auto s = a.wait_exit(0)) {
      EXPECT_EQ(*s, 2);
      loser = &a;
    } else if (auto s2 = b.wait_exit(0.05)) {
      EXPECT_EQ(*s2, 2);
      loser = &b;
    }
  }
  ASSERT_TRUE(loser) << "both daemons kept running";
  // Whichever process did not exit must become ready and must be the pid written in the lock file.
  DaemonProcess& winner = loser == &a ? b : a;
  EXPECT_GT(winner.wait_ready(home), 0);
  EXPECT_EQ(read(home.file("daemon.pid")), std::to_string(winner.pid()));
  EXPECT_EQ(winner.stop(SIGTERM), 0);
}

TEST(DaemonProcessTest, StaleLocksAreReplacedWithAWarning) {
  // Three stale lock contents are tried: non-numeric text, an empty file, and the pid of a process
  // that is gone. Each one gets a fresh home.
  const std::string stale[] = {"letters", "", std::to_string(dead_pid())};
  for (const auto& content : stale) {
    DaemonHome home;
    write(home.file("daemon.pid"), content);
    int port = free_port_window();
    DaemonProcess d(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
    ASSERT_GT(d.wait_ready(home), 0) << content << ": " << d.stderr_text();
    EXPECT_EQ(read(home.file("daemon.pid")), std::to_string(d.pid()));
    // Content that is not a number is reported as old pid -1, while a dead pid is reported as
    // itself. For example "letters" gives "(old pid=-1)" and "" does too.
    std::string old = content.empty() || content == "letters" ? "-1" : content;
    EXPECT_TRUE(contains(home.log_text(),
                         "WARNING [korvane_daemon.lifecycle] Removing stale PID "
                         "lock from " +
                             home.file("daemon.pid").string() + " (old pid=" + old + ")"))
        << home.log_text();
    EXPECT_EQ(d.stop(SIGTERM), 0);
  }
}

TEST(DaemonProcessTest, TakesTheNextPortWhenTheFirstIsBusy) {
  DaemonHome home;
  int port = free_port_window();
  // The listener holds the requested port while the daemon starts, so the daemon has to move on.
  Listener busy(port);
  ASSERT_TRUE(busy.ok());
  DaemonProcess d(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
  // The daemon must answer health on port + 1, and the port file must record that port rather than
  // the one asked for.
  ASSERT_TRUE(d.wait_healthy(port + 1)) << d.stderr_text();
  EXPECT_EQ(read(home.file("daemon_port")), std::to_string(port + 1));
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(DaemonProcessTest, ExitsThreeWhenTheWholeWindowIsBusy) {
  DaemonHome home;
  int port = free_port_window();
  std::vector<std::unique_ptr<Listener>> held;
  // Holds all 50 ports from port to port + 49. The unique_ptrs keep every listener open until the
  // test ends.
  for (int p = port; p < port + 50; ++p) held.push_back(std::make_unique<Listener>(p));
  DaemonProcess d(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
  // Exit code 3 marks a full window. The range in the message is inclusive, so with port 40000 it
  // reads "40000..40049".
  EXPECT_EQ(d.wait_exit(15), 3);
  EXPECT_FALSE(fs::exists(home.file("daemon.pid")));
  EXPECT_TRUE(contains(home.log_text(),
                       "ERROR [korvane_daemon] Cannot allocate port: No free "
                       "port available in range " +
                           std::to_string(port) + ".." + std::to_string(port + 49)))
      << home.log_text();
}

TEST(DaemonProcessTest, CommandLine) {
  DaemonHome home;
  {
    // --version prints exactly one line to standard output and exits 0, without starting a daemon.
    DaemonProcess d(home, {.args = {"--version"}});
    EXPECT_EQ(d.wait_exit(10), 0);
    EXPECT_EQ(d.stdout_text(), "korvane-daemon " KORVANE_VERSION "\n");
  }
  // Each of these command lines must be rejected: an unknown log level, a port above 65535, a port
  // written in hexadecimal, and an unknown flag.
  for (std::vector<std::string> args : {std::vector<std::string>{"--log-level", "VERBOSE"},
                                        {"--port", "70000"},
                                        {"--port", "0x10"},
                                        {"--nope"}}) {
    DaemonProcess d(home, {.args = args});
    // args[0] is printed so a failure shows which case it was.
    EXPECT_EQ(d.wait_exit(10), 2) << args[0];
    EXPECT_TRUE(contains(d.stderr_text(), "usage: korvane-daemon")) << d.stderr_text();
  }
  // None of these took the lock or wrote anything.
  EXPECT_FALSE(fs::exists(home.file("daemon.pid")));
}

TEST(DaemonProcessTest, WarningLevelKeepsInfoLinesOutOfTheLog) {
  DaemonHome home;
  // The stale lock gives the daemon something to log above INFO, so the WARNING filter has a line
  // to keep.
  write(home.file("daemon.pid"), "letters");  // provokes one WARNING line
  int port = free_port_window();
  DaemonProcess d(
      home, {.args = {"--port", std::to_string(port), "--log-level", "WARNING", "--no-tray"}});
  ASSERT_GT(d.wait_ready(home), 0);
  EXPECT_EQ(d.stop(SIGTERM), 0);
  std::string log = home.log_text();
  EXPECT_TRUE(contains(log, "WARNING [korvane_daemon.lifecycle] Removing stale PID lock"));
  // The spaces around INFO match only the level column, not the word inside some message text.
  EXPECT_FALSE(contains(log, " INFO ")) << log;
}

TEST(DaemonProcessTest, WithoutStandardErrorLogsOnlyToTheFile) {
  DaemonHome home;
  int port = free_port_window();
  // With close_stderr the daemon starts without standard error. It must still start, stop with 0
  // and write its lines to the log file.
  DaemonProcess d(home,
                  {.args = {"--port", std::to_string(port), "--no-tray"}, .close_stderr = true});
  ASSERT_GT(d.wait_ready(home), 0);
  EXPECT_EQ(d.stop(SIGTERM), 0);
  EXPECT_TRUE(contains(home.log_text(), "KORVANE Daemon ready"));
}

TEST(DaemonProcessTest, EngineStartFailureExitsOneNamingTheVariable) {
  DaemonHome home;
  int port = free_port_window();
  // A value that is not a number makes engine start-up fail after the port has been chosen. The
  // daemon exits 1, names the variable in the log, leaves no lock file, and nothing healthy
  // answers on the port.
  DaemonProcess d(home, {.args = {"--port", std::to_string(port), "--no-tray"},
                         .env = {{"KORVANE_DECAY_THRESHOLD", "not-a-number"}}});
  EXPECT_EQ(d.wait_exit(15), 1);
  std::string log = home.log_text();
  EXPECT_TRUE(contains(log, "ERROR [korvane_daemon.server] Engine start-up failed:")) << log;
  EXPECT_TRUE(contains(log, "KORVANE_DECAY_THRESHOLD")) << log;
  EXPECT_FALSE(fs::exists(home.file("daemon.pid")));
  EXPECT_NE(http_request("GET", port, "/health").status, 200);
}

TEST(DaemonProcessTest, UnusableHomeExitsOneWithOneLine) {
  // Each case prepares the home path itself before the daemon starts, and gives the reason text
  // expected on standard error.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // prepares <tmp>/.korvane
    const char* reason;
  } cases[] = {
      {"a file where the home should be", [](const fs::path& h) { write(h, "not a directory"); },
       "not a directory"},
      {"a home writable by others",
       [](const fs::path& h) {
         fs::create_directories(h);
         ::chmod(h.c_str(), 0777);
       },
       "writable by group or others"},
      {"a home writable by the group",
       [](const fs::path& h) {
         fs::create_directories(h);
         ::chmod(h.c_str(), 0770);
       },
       "writable by group or others"},
      {"a home owned by another user",
       [](const fs::path& h) {
         fs::create_directories(h);
         ::chmod(h.c_str(), 0700);
         // Changing the owner needs privileges the run may not have.
         if (::chown(h.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot chown";
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHome home;
    // The lambda receives the home path, which DaemonHome has not created yet, so each case
    // decides what stands there.
    c.make(home.home());
    int port = free_port_window();
    DaemonProcess d(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
    EXPECT_EQ(d.wait_exit(15), 1);  // never killed by std::terminate (134)
    const std::string err = d.stderr_text();
    EXPECT_TRUE(contains(err, "Start-up failed: ")) << err;
    EXPECT_TRUE(contains(err, c.reason)) << err;
    // Exactly one newline: the failure is a single line, and nothing else reaches standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Neither the port nor the token is published when the home is refused.
    EXPECT_FALSE(fs::exists(home.file("daemon_port")));
    EXPECT_FALSE(fs::exists(home.file("daemon_token")));
  }
}

TEST(DaemonProcessTest, LooseExistingHomeIsTightened) {
  DaemonHome home;
  fs::create_directories(home.file("logs"));
  fs::create_directories(home.file("projects/0123456789abcdef"));
  write(home.file("logs/daemon.log"), "");
  write(home.file("global_semantic.db"), "");
  write(home.file("projects/0123456789abcdef/project.json"), "{}");
  // Loosens the home, its subdirectories and its files to 0755 and 0644 before start. The daemon
  // must tighten every one of them.
  for (const char* dir : {"", "logs", "projects", "projects/0123456789abcdef"}) {
    ::chmod(home.file(dir).c_str(), 0755);
  }
  for (const char* file :
       {"logs/daemon.log", "global_semantic.db", "projects/0123456789abcdef/project.json"}) {
    ::chmod(home.file(file).c_str(), 0644);
  }
  int port = free_port_window();
  DaemonProcess d(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
  port = d.wait_ready(home);
  ASSERT_GT(port, 0) << d.stderr_text();
  // A project database made while serving is private too, with its log files.
  std::string token = read(home.file("daemon_token"));
  // A remember under a new project hash makes the daemon create
  // projects/fedcba9876543210/korvane.db while serving. The walk below must then find it private
  // as well.
  HttpResult r = http_request(
      "POST", port, "/tools/remember",
      {{"Authorization", "Bearer " + token},
       {"X-Project-Hash", "fedcba9876543210"},
       {"Content-Type", "application/json"}},
      R"({"content": "the build cache lives on the second disk", "tier": "episodic"})", true);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(d.stop(SIGTERM), 0);

  ASSERT_TRUE(fs::exists(home.file("projects/fedcba9876543210/korvane.db")));
  // Visits every entry below the home and skips symlinks. Each directory must be 0700 and each
  // regular file 0600, including files created during the run.
  for (auto it = fs::recursive_directory_iterator(home.home());
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      EXPECT_EQ(mode_of(it->path()), 0700u) << it->path();
    }
    if (it->is_regular_file()) {
      EXPECT_EQ(mode_of(it->path()), 0600u) << it->path();
    }
  }
  // The recursive iterator does not list its starting directory, so the home itself is checked
  // separately.
  EXPECT_EQ(mode_of(home.home()), 0700u);
}

// The old token works until stop. After a restart it gets 401 with a hint to re-read the token
// file, and the new token differs from it and works.
TEST(DaemonProcessTest, RestartInvalidatesTheOldMasterToken) {
  DaemonHome home;
  int port = free_port_window();
  std::string old_token;
  {
    DaemonProcess d(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
    port = d.wait_ready(home);
    ASSERT_GT(port, 0);
    old_token = read(home.file("daemon_token"));
    EXPECT_EQ(
        http_request("GET", port, "/auth/sessions", {{"Authorization", "Bearer " + old_token}})
            .status,
        200);
    EXPECT_EQ(d.stop(SIGTERM), 0);
  }
  // The same port is requested again, and the served port is read back because it may differ.
  DaemonProcess d(home, {.args = {"--port", std::to_string(port), "--no-tray"}});
  port = d.wait_ready(home);
  ASSERT_GT(port, 0);
  auto r = http_request("GET", port, "/auth/sessions", {{"Authorization", "Bearer " + old_token}});
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(contains(r.body, "re-read ~/.korvane/daemon_token")) << r.body;
  std::string fresh = read(home.file("daemon_token"));
  EXPECT_NE(fresh, old_token);
  EXPECT_EQ(
      http_request("GET", port, "/auth/sessions", {{"Authorization", "Bearer " + fresh}}).status,
      200);
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace korvane::testing
