// The write-ahead-log pieces of the SQLite layer: background checkpoints and the VFS
// layer that gathers each commit's frames into one write.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/sqlite.h"
#include "base/wal_checkpointer.h"
#include "base/wal_write_vfs.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Db> open_wal(const fs::path& path, bool auto_checkpoint = true) {
  auto db = Db::open(path.string(), 5000);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  if (!auto_checkpoint) db->exec("PRAGMA wal_autocheckpoint=0");  // keep every commit in the log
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

// Once the background copy has caught up (writes paused), the next write restarts the log,
// and a log file grown past journal_size_limit is cut back to it.
TEST(WalCheckpointerTest, LogRestartsAndShrinksAfterABurst) {
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "t.db";
  auto db = open_wal(path);
  db->exec("PRAGMA journal_size_limit=65536");
  db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  auto checkpointer = std::make_unique<WalCheckpointer>(*db, 8);
  {
    Transaction tx(*db);
    for (int i = 0; i < 200; ++i) db->run("INSERT INTO t (v) VALUES (?)", std::string(3000, 'b'));
    tx.commit();
  }
  const fs::path wal = tmp.path() / "t.db-wal";
  EXPECT_GT(fs::file_size(wal), 65536u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    db->run("INSERT INTO t (v) VALUES ('small')");
    if (fs::file_size(wal) <= 65536u) break;
  }
  EXPECT_LE(fs::file_size(wal), 65536u);
  EXPECT_GE(db->query_int("SELECT COUNT(*) FROM t"), 201);
}

// After a pause in writes the background connection copies the rest of the log and cuts
// the file to nothing, even when the log never reached the checkpoint threshold.
TEST(WalCheckpointerTest, IdleLogIsTruncated) {
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "t.db";
  auto db = open_wal(path);
  db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  auto checkpointer = std::make_unique<WalCheckpointer>(*db, 100000, std::chrono::milliseconds(50));
  for (int i = 0; i < 100; ++i) db->run("INSERT INTO t (v) VALUES (?)", std::string(3000, 'c'));
  const fs::path wal = tmp.path() / "t.db-wal";
  EXPECT_GT(fs::file_size(wal), 100u * 3000);
  // A slow build (sanitizers, a loaded machine) may pause longer than `idle` between the
  // inserts and truncate early: what counts is that the log ends empty after the pause.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto wait_for_truncation = [&](int after) {
    while ((checkpointer->truncations_run() <= after || fs::file_size(wal) != 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  wait_for_truncation(0);
  EXPECT_GE(checkpointer->truncations_run(), 1);
  EXPECT_EQ(fs::file_size(wal), 0u);
  // Writes go on after the truncation and a second pause empties the log again.
  const int before = checkpointer->truncations_run();
  db->run("INSERT INTO t (v) VALUES ('after')");
  EXPECT_GT(fs::file_size(wal), 0u);
  wait_for_truncation(before);
  EXPECT_GT(checkpointer->truncations_run(), before);
  EXPECT_EQ(fs::file_size(wal), 0u);
  auto other = open_wal(path);
  EXPECT_EQ(other->query_int("SELECT COUNT(*) FROM t"), 101);
}

int64_t count(Db& db) { return db.query_int("SELECT COUNT(*) FROM t").value_or(-1); }

// Commits of one page, of many pages, and one that spills its cache and rewrites pages in
// place (the path where SQLite rewrites frame headers alone) are all visible to another
// connection as soon as they commit, and all are in the log file itself: a copy of the
// files taken while the writer is still open recovers every one of them.
TEST(WalWriteVfsTest, EveryCommitIsInTheLogBeforeItIsVisible) {
  ASSERT_TRUE(install_wal_write_vfs());
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "korvane-wal-gather");
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "t.db";
  auto writer = open_wal(path, false);
  auto reader = open_wal(path, false);
  writer->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  writer->exec("CREATE INDEX t_v ON t(v)");

  // As after a crash: the files as they are now, without the shared-memory index.
  int copies = 0;
  auto recovered_count = [&] {
    const fs::path copy = tmp.path() / ("copy" + std::to_string(++copies) + ".db");
    fs::copy_file(path, copy);
    fs::copy_file(tmp.path() / "t.db-wal", copy.string() + "-wal");
    auto recovered = open_wal(copy, false);
    auto check = recovered->prepare("PRAGMA integrity_check");
    EXPECT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
    return count(*recovered);
  };

  int64_t expected = 0;
  writer->run("INSERT INTO t (v) VALUES ('one')");
  EXPECT_EQ(count(*reader), ++expected);
  EXPECT_EQ(recovered_count(), expected);

  {
    Transaction tx(*writer);
    for (int i = 0; i < 200; ++i) {
      writer->run("INSERT INTO t (v) VALUES (?)", std::to_string(i) + std::string(900, 'x'));
    }
    tx.commit();
    expected += 200;
  }
  EXPECT_EQ(count(*reader), expected);
  EXPECT_EQ(recovered_count(), expected);

  writer->exec("PRAGMA cache_size=8");
  {
    Transaction tx(*writer);
    for (int i = 0; i < 400; ++i) {
      writer->run("INSERT INTO t (v) VALUES (?)", std::to_string(i) + std::string(1500, 'y'));
    }
    writer->exec("UPDATE t SET v = 'z' || v WHERE id % 3 = 0");
    tx.commit();
    expected += 400;
  }
  EXPECT_EQ(count(*reader), expected);
  EXPECT_EQ(recovered_count(), expected);
  writer->run("INSERT INTO t (v) VALUES ('after the spill')");
  EXPECT_EQ(count(*reader), ++expected);

  {  // a rolled-back transaction leaves nothing behind
    Transaction tx(*writer);
    writer->run("INSERT INTO t (v) VALUES ('gone')");
  }
  writer->run("INSERT INTO t (v) VALUES ('last')");
  EXPECT_EQ(count(*reader), ++expected);

  EXPECT_EQ(recovered_count(), expected);
  EXPECT_EQ(writer->query_int("SELECT COUNT(*) FROM t WHERE v = 'gone'"), 0);
}

}  // namespace
}  // namespace korvane
