/*
 * Tests the daemon's pid file lock: reading a pid from file text, probing whether a process
 * exists, and PidLock. acquire returns an empty optional on success and a refusal message
 * otherwise. A file is taken over when it doesn't name a live process other than this one, and
 * release deletes the file only while it still names this process.
 */
#include "daemon/pid_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace korvane::daemon {
namespace {

using korvane::testing::dead_pid;
using korvane::testing::TempDir;

TEST(PidTextTest, ParsesDecimalIdsAndRejectsTheRest) {
  EXPECT_EQ(parse_pid_text("1234"), 1234);
  EXPECT_EQ(parse_pid_text(" 42\n"), 42);
  EXPECT_EQ(parse_pid_text("+7"), 7);
  EXPECT_EQ(parse_pid_text("-3"), -3);
  // -1 marks unparsable text: empty, non-numeric, trailing letters or a number too large to fit.
  EXPECT_EQ(parse_pid_text(""), -1);
  EXPECT_EQ(parse_pid_text("abc"), -1);
  EXPECT_EQ(parse_pid_text("12ab"), -1);
  EXPECT_EQ(parse_pid_text("99999999999999999999999"), -1);
}

TEST(ProcessAliveTest, ProbesWithoutDisturbing) {
  EXPECT_TRUE(is_process_alive(::getpid()));
  // Process 1 exists on any running system and is not this test process.
  EXPECT_TRUE(is_process_alive(1));
  EXPECT_FALSE(is_process_alive(dead_pid()));
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(-1));
}

TEST(PidLockTest, WritesOwnIdAndReleasesIt) {
  TempDir dir;
  auto file = dir.path() / "daemon.pid";
  PidLock lock(file);
  // acquire returns nullopt on success, so false means the lock was taken.
  EXPECT_FALSE(lock.acquire());
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(read_file(file).value(), std::to_string(::getpid()));
  lock.release();
  EXPECT_FALSE(std::filesystem::exists(file));
  lock.release();  // a second release is harmless
}

TEST(PidLockTest, HeldLockRefusesASecondHolderAndStaysIntact) {
  TempDir dir;
  auto file = dir.path() / "daemon.pid";
  PidLock first(file);
  ASSERT_FALSE(first.acquire());
  PidLock second(file);
  auto refusal = second.acquire();
  // A present result is the refusal text, naming the holder's pid and the file to delete.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "Another KORVANE daemon is already running (pid=" + std::to_string(::getpid()) +
                "). Stop it first or delete " + file.string() + " if the process is gone.");
  EXPECT_FALSE(second.held());
  EXPECT_EQ(read_file(file).value(), std::to_string(::getpid()));
}

TEST(PidLockTest, LiveProcessNamedInAnUnlockedFileIsRespected) {
  TempDir dir;
  auto file = dir.path() / "daemon.pid";
  // The file names a live process (1) without any PidLock holding it, and acquire must still
  // refuse and leave it untouched.
  write_file_atomic(file, "1");
  PidLock lock(file);
  auto refusal = lock.acquire();
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("(pid=1)"), std::string::npos);
  EXPECT_EQ(read_file(file).value(), "1");
}

TEST(PidLockTest, StaleLocksAreTakenOver) {
  // Each content counts as stale: letters, empty, whitespace only, a dead pid, or this very
  // process's own pid.
  const std::string stale[] = {"letters", "", "  \n", std::to_string(dead_pid()),
                               std::to_string(::getpid())};
  for (const auto& content : stale) {
    TempDir dir;
    auto file = dir.path() / "daemon.pid";
    write_file_atomic(file, content);
    PidLock lock(file);
    EXPECT_FALSE(lock.acquire()) << content;
    EXPECT_EQ(read_file(file).value(), std::to_string(::getpid())) << content;
    lock.release();
  }
}

TEST(PidLockTest, ReleaseLeavesAFileNamingAnotherProcess) {
  TempDir dir;
  auto file = dir.path() / "daemon.pid";
  PidLock lock(file);
  ASSERT_FALSE(lock.acquire());
  // Another process now owns the file, so release must not delete it.
  write_file_atomic(file, "1");
  lock.release();
  EXPECT_EQ(read_file(file).value(), "1");
}

}  // namespace
}  // namespace korvane::daemon
