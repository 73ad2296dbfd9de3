// Moves write-ahead-log checkpoints off the thread that writes and keeps the log small.
// Once a commit leaves at least `pages` frames in the log, a background thread with its own
// connection copies them into the database file with a passive checkpoint (which never
// blocks readers or writers), so the writer does not wait for the copy and its fsync. Under
// sustained writes the copy cannot finish between two commits, so the log could not
// restart; once it holds kCatchUpFactor times the threshold the writer completes the copy
// itself and the next write restarts the log, which bounds it under load (12,000 frames,
// about 47 MiB with 4 KiB pages; project connections also cut a grown log file back to
// 64 MiB when it restarts). When no commit came for `idle` (one second by default), the
// background connection checkpoints everything and truncates the log file to nothing, so an
// idle project keeps no log behind. Replaces SQLite's automatic checkpoint on the
// connection.
//
// Create and destroy it on the thread that owns the connection, and destroy it before
// closing that connection (so the connection's close, being the last one, still folds the
// log back and removes it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace korvane {

class Db;

class WalCheckpointer {
 public:
  static constexpr int kDefaultPages = 1000;  // SQLite's own automatic threshold
  // Log frames, as a multiple of the threshold, at which the writer copies the rest itself.
  static constexpr int kCatchUpFactor = 12;
  static constexpr std::chrono::milliseconds kDefaultIdle{1000};

  explicit WalCheckpointer(Db& db, int pages = kDefaultPages,
                           std::chrono::milliseconds idle = kDefaultIdle);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Number of background checkpoint passes that copied frames (for tests).
  int checkpoints_run() const;
  // Number of idle truncations that emptied the log file (for tests).
  int truncations_run() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void run();
  // Opens the background connection on first use; false when it cannot (then `failed_`).
  bool open_connection(sqlite3*& conn);
  void start_thread(sqlite3* db, const char* schema);

  sqlite3* writer_;
  std::string path_;
  int pages_;
  std::chrono::milliseconds idle_;
  int last_trigger_ = 0;  // log size at the last request; writer thread only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  // A commit came since the last idle truncation, the latest at `last_commit_`.
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_commit_;
  bool failed_ = false;  // the background connection could not open: checkpoint inline
  int runs_ = 0;
  int truncations_ = 0;
  std::thread thread_;
};

}  // namespace korvane
