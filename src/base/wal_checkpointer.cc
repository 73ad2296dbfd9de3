#include "base/wal_checkpointer.h"

#include <sqlite3.h>

#include <system_error>

#include "base/log.h"
#include "base/sqlite.h"

namespace korvane {

namespace {

constexpr int kMaxPasses = 8;

}  // namespace

WalCheckpointer::WalCheckpointer(Db& db, int pages, std::chrono::milliseconds idle)
    : writer_(db.raw()), path_(db.path()), pages_(pages), idle_(idle) {
  sqlite3_wal_hook(writer_, &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  // Back to SQLite's own automatic checkpoint for whatever the connection still writes.
  sqlite3_wal_autocheckpoint(writer_, pages_);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

int WalCheckpointer::checkpoints_run() const {
  std::lock_guard lock(mu_);
  return runs_;
}

int WalCheckpointer::truncations_run() const {
  std::lock_guard lock(mu_);
  return truncations_;
}

void WalCheckpointer::start_thread(sqlite3* db, const char* schema) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    named_logger<"korvane.db.checkpoint">()->warn("Checkpoint thread for {} failed to start: {}",
                                                  path_, e.what());
    {
      std::lock_guard lock(mu_);
      failed_ = true;
      pending_ = false;
    }
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

int WalCheckpointer::on_commit(void* self_ptr, sqlite3* db, const char* schema, int pages) {
  auto* self = static_cast<WalCheckpointer*>(self_ptr);
  // Every commit restarts the idle clock; the thread truncates the log once it runs out.
  bool wake = false, failed = false;
  {
    std::lock_guard lock(self->mu_);
    wake = !self->dirty_;
    failed = self->failed_;
    self->dirty_ = true;
    self->last_commit_ = std::chrono::steady_clock::now();
  }
  // The thread starts with the first commit: an idle log is emptied even when it never
  // reached the checkpoint threshold.
  if (!self->thread_.joinable() && !failed) self->start_thread(db, schema);

  // One checkpoint per `pages_` frames appended, as SQLite's own schedule: while writes go
  // on the log cannot restart, and checkpointing after every commit would cost two fsyncs
  // each time.
  if (pages < self->last_trigger_) self->last_trigger_ = 0;  // the log restarted
  if (pages - self->last_trigger_ < self->pages_) {
    if (wake) self->cv_.notify_one();
    return SQLITE_OK;
  }
  self->last_trigger_ = pages;
  // The log restarts only when a write begins after every frame was copied. Under
  // sustained writes the background copy never quite catches up, so once the log holds
  // kCatchUpFactor times the threshold the writer finishes the copy itself (little is left
  // by then) and the next write restarts the log: its size stays bounded.
  bool inline_checkpoint = pages >= kCatchUpFactor * self->pages_;
  {
    std::lock_guard lock(self->mu_);
    inline_checkpoint = inline_checkpoint || self->failed_;
    if (!inline_checkpoint) self->pending_ = true;
  }
  if (inline_checkpoint) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  self->cv_.notify_one();
  return SQLITE_OK;
}

bool WalCheckpointer::open_connection(sqlite3*& conn) {
  if (conn != nullptr) return true;
  int rc =
      sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A connection learns that the database is in WAL mode when it first reads it; until
  // then a checkpoint call does nothing (and reports -1 frames).
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    rc = sqlite3_exec(conn, "PRAGMA journal_mode", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) return true;
  named_logger<"korvane.db.checkpoint">()->warn(
      "Checkpoint connection to {} failed ({}); checkpointing on the writer", path_,
      sqlite3_errstr(rc));
  sqlite3_close_v2(conn);
  conn = nullptr;
  std::lock_guard lock(mu_);
  failed_ = true;
  return false;
}

void WalCheckpointer::run() {
  sqlite3* conn = nullptr;
  for (;;) {
    bool copy = false, truncate = false;
    {
      std::unique_lock lock(mu_);
      while (!stop_ && !copy && !truncate) {
        if (pending_) {
          pending_ = false;
          copy = true;
        } else if (dirty_) {
          const auto idle_at = last_commit_ + idle_;
          if (std::chrono::steady_clock::now() >= idle_at) {
            dirty_ = false;
            truncate = true;
          } else {
            cv_.wait_until(lock, idle_at);
          }
        } else {
          cv_.wait(lock);
        }
      }
      if (stop_) break;
    }
    if (!open_connection(conn)) break;
    // Frames committed during a pass are left for the next one; a few short passes
    // usually catch up completely, which lets the next write restart the log.
    for (int pass = 0; copy && pass < kMaxPasses; ++pass) {
      int log_frames = 0, copied = 0;
      int rc =
          sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        named_logger<"korvane.db.checkpoint">()->debug("Checkpoint of {} failed: {}", path_,
                                                       sqlite3_errmsg(conn));
      }
      if (rc == SQLITE_OK && log_frames < 0) {
        named_logger<"korvane.db.checkpoint">()->warn(
            "Checkpoint connection to {} does not see a write-ahead log", path_);
        std::lock_guard lock(mu_);
        failed_ = true;  // the writer checkpoints inline from now on
        truncate = false;
        break;
      }
      std::lock_guard lock(mu_);
      if (copied > 0) ++runs_;
      if (rc != SQLITE_OK || copied >= log_frames || stop_) break;
    }
    if (truncate) {
      // Idle: copy the rest and cut the log file to nothing. This waits (briefly: the log
      // is already mostly copied) for a writer that just began; a busy log is tried again
      // after the next idle period.
      int log_frames = 0, copied = 0;
      int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                         &copied);
      std::lock_guard lock(mu_);
      if (rc == SQLITE_OK && log_frames == 0) {
        ++truncations_;
      } else if (!dirty_) {
        named_logger<"korvane.db.checkpoint">()->debug(
            "Idle truncation of {} left for later: {}", path_,
            rc == SQLITE_OK ? "readers still use the log" : sqlite3_errstr(rc));
        dirty_ = true;
        last_commit_ = std::chrono::steady_clock::now();
      }
    }
  }
  if (conn != nullptr) sqlite3_close_v2(conn);
}

}  // namespace korvane
