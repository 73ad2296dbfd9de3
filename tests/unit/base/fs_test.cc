/*
 * Tests the file helpers: exclusive creation under a race, choosing the home directory from HOME
 * or the account entry, and secure_home tightening or refusing permissions.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(FsTest, ExclusiveCreateNeverReplacesAndOneRacerWins) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "project.json";

  constexpr int kRacers = 8;
  std::atomic<int> ready{0};
  std::vector<int> won(kRacers, 0);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // Each thread announces itself and spins until all eight have, so the create calls overlap as
    // closely as possible.
    racers.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kRacers) std::this_thread::yield();
      won[i] = create_file_exclusive(path, "writer " + std::to_string(i), 0600) ? 1 : 0;
    });
  }
  for (auto& t : racers) t.join();

  int winners = 0, winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    winners += won[i];
    if (won[i]) winner = i;
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(read_file(path).value_or(""), "writer " + std::to_string(winner));
  // A path that already exists is never replaced; the call returns false and the winner's content
  // stays.
  EXPECT_FALSE(create_file_exclusive(path, "late", 0600));
  EXPECT_EQ(read_file(path).value_or(""), "writer " + std::to_string(winner));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temp file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FsTest, HomeComesFromHomeThenThePasswordDatabaseNeverASharedDirectory) {
  struct Case {
    const char* home_env;      // nullptr: unset
    const char* account_home;  // nullptr: no entry
    const char* expect;        // nullptr: refused
  } cases[] = {
      {"/home/ada", "/home/other", "/home/ada/.korvane"},
      {nullptr, "/home/ada", "/home/ada/.korvane"},
      {"", "/home/ada", "/home/ada/.korvane"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home_env ? c.home_env : "(unset)") + " / " +
                 (c.account_home ? c.account_home : "(none)"));
    if (c.expect) {
      EXPECT_EQ(korvane_home_from(c.home_env, c.account_home), fs::path(c.expect));
    } else {
      EXPECT_THROW(korvane_home_from(c.home_env, c.account_home), ConfigError);
    }
  }
}

TEST(FsTest, SecureHomeTightensOrRefuses) {
  testing::TempDir tmp;
  const fs::path home = tmp.path() / ".korvane";
  fs::create_directories(home / "projects" / "p");
  write_file_atomic(home / "projects" / "p" / "project.json", "{}");
  ::chmod(home.c_str(), 0755);
  ::chmod((home / "projects").c_str(), 0755);
  ::chmod((home / "projects" / "p" / "project.json").c_str(), 0644);
  // secure_home tightens group- and world-readable modes: directories to 0700 and files to 0600.
  secure_home(home);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps the setuid, setgid and sticky bits too, so any stray bit fails the equality
    // checks.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(home), 0700u);
  EXPECT_EQ(mode(home / "projects"), 0700u);
  EXPECT_EQ(mode(home / "projects" / "p" / "project.json"), 0600u);

  ::chmod(home.c_str(), 0777);
  // A home left at 0777 is refused with IoError instead of being tightened.
  EXPECT_THROW(secure_home(home), IoError);
  ::chmod(home.c_str(), 0700);
  const fs::path file = tmp.path() / "plain";
  write_file_atomic(file, "x");
  // A path that is a regular file is refused too.
  EXPECT_THROW(secure_home(file), IoError);
  const fs::path fresh = tmp.path() / "new" / ".korvane";
  // A missing path is created, parent included, with mode 0700.
  secure_home(fresh);
  EXPECT_EQ(mode(fresh), 0700u);
}

}  // namespace
}  // namespace korvane
