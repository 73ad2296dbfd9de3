#include "base/wal_checkpointer.h"

#include <sqlite3.h>

#include <system_error>

#include "base/log.h"
#include "base/sqlite.h"

namespace korvane {

namespace {

auto& logger() {
  static auto l = get_logger("korvane.db.checkpoint");
  return l;
}

constexpr int kCatchUpFactor = 64;
constexpr int kMaxPasses = 8;

}  // namespace

WalCheckpointer::WalCheckpointer(Db& db, int pages)
    : writer_(db.raw()), path_(db.path()), pages_(pages) {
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

int WalCheckpointer::on_commit(void* self_ptr, sqlite3* db, const char* schema, int pages) {
  auto* self = static_cast<WalCheckpointer*>(self_ptr);
  // One checkpoint per `pages_` frames appended, as SQLite's own schedule: while writes go
  // on the log cannot restart, and checkpointing after every commit would cost two fsyncs
  // each time.
  if (pages < self->last_trigger_) self->last_trigger_ = 0;  // the log restarted
  if (pages - self->last_trigger_ < self->pages_) return SQLITE_OK;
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
  // The thread starts with the first checkpoint: short-lived connections never need one.
  if (!self->thread_.joinable()) {
    try {
      self->thread_ = std::thread([self] { self->run(); });
    } catch (const std::system_error& e) {
      logger()->warn("Checkpoint thread for {} failed to start: {}", self->path_, e.what());
      std::lock_guard lock(self->mu_);
      self->failed_ = true;
      self->pending_ = false;
      sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return SQLITE_OK;
    }
  }
  self->cv_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  sqlite3* conn = nullptr;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) break;
      pending_ = false;
    }
    if (conn == nullptr) {
      int rc = sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
      // A connection learns that the database is in WAL mode when it first reads it; until
      // then a checkpoint call does nothing (and reports -1 frames).
      if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(conn, 5000);
        rc = sqlite3_exec(conn, "PRAGMA journal_mode", nullptr, nullptr, nullptr);
      }
      if (rc != SQLITE_OK) {
        logger()->warn("Checkpoint connection to {} failed ({}); checkpointing on the writer",
                       path_, sqlite3_errstr(rc));
        sqlite3_close_v2(conn);
        conn = nullptr;
        std::lock_guard lock(mu_);
        failed_ = true;
        break;
      }
    }
    // Frames committed during a pass are left for the next one; a few short passes
    // usually catch up completely, which lets the next write restart the log.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      int log_frames = 0, copied = 0;
      int rc =
          sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        logger()->debug("Checkpoint of {} failed: {}", path_, sqlite3_errmsg(conn));
      }
      if (rc == SQLITE_OK && log_frames < 0) {
        logger()->warn("Checkpoint connection to {} does not see a write-ahead log", path_);
        std::lock_guard lock(mu_);
        failed_ = true;  // the writer checkpoints inline from now on
        break;
      }
      std::lock_guard lock(mu_);
      if (copied > 0) ++runs_;
      if (rc != SQLITE_OK || copied >= log_frames || stop_) break;
    }
  }
  if (conn != nullptr) sqlite3_close_v2(conn);
}

}  // namespace korvane
