#include "base/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/sqlite.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Db> open_wal(const fs::path& path) {
  auto db = Db::open(path.string(), 5000);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  return db;
}

// Writes go on while the background connection checkpoints; nothing is lost, and closing
// (checkpointer first, then the writer) folds the log back and removes it.
TEST(WalCheckpointerTest, CheckpointsInTheBackgroundWithoutLosingWrites) {
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "t.db";
  auto db = open_wal(path);
  db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  auto checkpointer = std::make_unique<WalCheckpointer>(*db, 8);
  for (int i = 0; i < 300; ++i) {
    Transaction tx(*db);
    db->run("INSERT INTO t (v) VALUES (?)", std::string(500, 'a' + i % 26));
    tx.commit();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (checkpointer->checkpoints_run() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(checkpointer->checkpoints_run(), 0);
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM t"), 300);

  checkpointer.reset();
  db->run("INSERT INTO t (v) VALUES ('after')");  // SQLite's own schedule again
  db.reset();
  EXPECT_FALSE(fs::exists(tmp.path() / "t.db-wal"));
  auto reopened = open_wal(path);
  EXPECT_EQ(reopened->query_int("SELECT COUNT(*) FROM t"), 301);
}

}  // namespace
}  // namespace korvane
