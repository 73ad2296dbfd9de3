// Moves write-ahead-log checkpoints off the thread that writes. Once a commit leaves at
// least `pages` frames in the log, a background thread with its own connection copies them
// into the database file with a passive checkpoint (which never blocks readers or writers),
// so the writer does not wait for the copy and its fsync. Under sustained writes the copy
// cannot finish between two commits, so the log could not restart; once it holds 64 times
// the threshold the writer completes the copy itself, which bounds the log (256 MiB with
// 4 KiB pages, reached only under minutes of back-to-back writes; project connections cut
// a grown log file back to 64 MiB when it restarts). Replaces SQLite's automatic checkpoint
// on the connection.
//
// Create and destroy it on the thread that owns the connection, and destroy it before
// closing that connection (so the connection's close, being the last one, still folds the
// log back and removes it).
#pragma once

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

  explicit WalCheckpointer(Db& db, int pages = kDefaultPages);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Number of background checkpoint passes that copied frames (for tests).
  int checkpoints_run() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  sqlite3* writer_;
  std::string path_;
  int pages_;
  int last_trigger_ = 0;  // log size at the last request; writer thread only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  bool failed_ = false;  // the background connection could not open: checkpoint inline
  int runs_ = 0;
  std::thread thread_;
};

}  // namespace korvane
