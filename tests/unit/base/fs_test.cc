#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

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
  EXPECT_FALSE(create_file_exclusive(path, "late", 0600));
  EXPECT_EQ(read_file(path).value_or(""), "writer " + std::to_string(winner));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temp file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace korvane
