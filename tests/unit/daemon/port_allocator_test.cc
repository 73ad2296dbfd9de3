/*
 * Tests find_free_port, which tries MAX_ATTEMPTS consecutive ports from a base and returns the
 * first usable one or throws NoFreePortError. It also tests writing and reading the persisted
 * port. Real loopback listeners occupy ports, and free_window picks a base whose whole window was
 * free when probed, so other processes on the machine rarely upset the results.
 */
#include "daemon/port_allocator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/fs.h"
#include "support/temp_home.h"

namespace korvane::daemon {
namespace {

using korvane::testing::TempDir;

// A listening loopback socket; port 0 asks the system for one.
struct Listener {
  explicit Listener(int wanted_port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(wanted_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ok is false when the port is already bound or can't be listened on.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // With port 0 the system chose the port, so it is read back from the bound address.
    this->port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
  bool ok = false;
};

// A base port whose window of MAX_ATTEMPTS ports is free now.
int free_window() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    Listener probe(0);
    int base = probe.port;
    // A window running past 65535 can't be checked, so another base is tried.
    if (base + MAX_ATTEMPTS > 65535) continue;
    bool all_free = true;
    // base itself is held by probe until it goes out of scope after return, so only the other
    // ports are checked here.
    for (int p = base + 1; p < base + MAX_ATTEMPTS && all_free; ++p) {
      Listener l(p);
      all_free = l.ok;
    }
    if (all_free) return base;
  }
  // 0 makes the callers' ASSERT_GT fail when 50 probes found no free window.
  return 0;
}

TEST(PortAllocatorTest, SkipsBusyPortsWithinTheWindow) {
  int base = free_window();
  ASSERT_GT(base, 0);
  {
    Listener busy(base);
    ASSERT_TRUE(busy.ok);
    EXPECT_EQ(find_free_port(base), base + 1);
  }
  // Once busy closes, the base port is the first choice again.
  EXPECT_EQ(find_free_port(base), base);
}

TEST(PortAllocatorTest, FailsWhenEveryPortOfTheWindowIsBusy) {
  int base = free_window();
  ASSERT_GT(base, 0);
  std::vector<std::unique_ptr<Listener>> held;
  for (int p = base; p < base + MAX_ATTEMPTS; ++p) {
    held.push_back(std::make_unique<Listener>(p));
    ASSERT_TRUE(held.back()->ok) << p;
  }
  try {
    find_free_port(base);
    FAIL() << "expected NoFreePortError";
  } catch (const NoFreePortError& e) {
    // The range is inclusive: the 50 ports from base to base+49.
    EXPECT_EQ(std::string(e.what()), "No free port available in range " + std::to_string(base) +
                                         ".." + std::to_string(base + 49));
  }
}

TEST(PortAllocatorTest, PortsPastTheLastOneCountAsTaken) {
  // 65536 is past the highest TCP port, so every port of its window counts as taken.
  EXPECT_THROW(find_free_port(65536), NoFreePortError);
}

TEST(PortAllocatorTest, PersistsAndReadsThePort) {
  TempDir dir;
  DaemonPaths paths(dir.path() / ".korvane");
  EXPECT_FALSE(read_persisted_port(paths));
  persist_port(paths, 19742);
  EXPECT_EQ(read_file(paths.daemon_port_file()).value(), "19742");
  EXPECT_EQ(read_persisted_port(paths), 19742);
  // Each text is rejected: not a number, zero, negative, above 65535, trailing letters, or empty.
  for (const char* bad : {"nope", "0", "-19741", "65536", "19741x", ""}) {
    write_file_atomic(paths.daemon_port_file(), bad);
    EXPECT_FALSE(read_persisted_port(paths)) << bad;
  }
  // Surrounding whitespace is accepted, and 65535 is the highest port allowed.
  write_file_atomic(paths.daemon_port_file(), " 65535\n");
  EXPECT_EQ(read_persisted_port(paths), 65535);
}

}  // namespace
}  // namespace korvane::daemon
