/*
 * Wraps one SQLite connection. Db owns the handle and keeps idle prepared statements in a cache
 * keyed by SQL text. prepare() lends a handle out as a Statement, and the Statement's destructor
 * hands it back through give_back, so each Statement must be destroyed before its Db. Every failed
 * call becomes a SqliteError carrying SQLite's extended code. Transaction runs BEGIN IMMEDIATE,
 * COMMIT and ROLLBACK through the same cache and records a serial number in the Db.
 */
#include "base/sqlite.h"

#include <chrono>
#include <thread>

#include <sqlite3.h>

#include "base/errors.h"
#include "base/wal_write_vfs.h"

namespace korvane {

namespace {

// Takes the message and extended code from the connection when there is one; with no handle, the
// text for rc itself is used.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  throw SqliteError(code, msg);
}

}  // namespace

Statement::Statement(Db* db, std::string sql, sqlite3_stmt* stmt)
    : db_(db), sql_(std::move(sql)), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), sql_(std::move(other.sql_)), stmt_(other.stmt_) {
  // A moved-from Statement holds no handle, so its destructor gives nothing back and the handle is
  // never returned twice.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  // The SQL text goes with the handle because it is the cache key.
  if (stmt_) db_->give_back(std::move(sql_), stmt_);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(db_->raw(), rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(db_->raw(), rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) fail(db_->raw(), rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // The length is passed, so the view need not end in NUL. SQLITE_TRANSIENT makes SQLite copy the
  // bytes, so the caller's text may be temporary.
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_->raw(), rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, Blob blob) {
  int rc = sqlite3_bind_blob64(stmt_, index, blob.data.data(), blob.data.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_->raw(), rc, "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY, throws; fail never returns.
  fail(db_->raw(), rc, "step");
}

void Statement::run() {
  while (step()) {
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    // Scans the columns on each call and returns the first exact name match, so every by-name
    // getter pays for one scan.
    if (name == sqlite3_column_name(stmt_, i)) return i;
  }
  throw Error("no column named " + std::string(name));
}

std::string Statement::column_name(int index) const { return sqlite3_column_name(stmt_, index); }

bool Statement::is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int64_t Statement::integer(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::text(int index) const {
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  // A NULL column reads as ""; text_opt is the way to tell NULL apart from "".
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, index));
}

std::optional<std::string> Statement::text_opt(int index) const {
  if (is_null(index)) return std::nullopt;
  return text(index);
}

std::string Statement::blob(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  if (!p) return {};
  return std::string(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, index));
}

namespace {

std::unique_ptr<sqlite3, int (*)(sqlite3*)> open_connection(const std::string& path, int flags,
                                                            int busy_timeout_ms) {
  install_wal_write_vfs();
  sqlite3* raw = nullptr;
  // NOMUTEX leaves the connection unserialized by SQLite, so it is used from one thread only.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg =
        "cannot open database " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    // SQLite can hand back a handle even when open fails; it is closed so it is not leaked.
    if (raw) sqlite3_close_v2(raw);
    throw SqliteError(rc, msg);
  }
  // Extended codes make errors carry the detailed result code rather than the base one.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return {raw, &sqlite3_close_v2};
}

}  // namespace

std::unique_ptr<Db> Db::open(const std::string& path, int busy_timeout_ms) {
  auto raw = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout_ms);
  // From here on the Db destructor closes the handle instead of the unique_ptr deleter.
  return std::unique_ptr<Db>(new Db(raw.release(), path));
}

std::unique_ptr<Db> Db::open_read_only(const std::string& path, int busy_timeout_ms) {
  auto raw = open_connection(path, SQLITE_OPEN_READONLY, busy_timeout_ms);
  return std::unique_ptr<Db>(new Db(raw.release(), path));
}

std::unique_ptr<Db> Db::open_immutable(const std::string& path) {
  // A URI names the file: every byte outside the unreserved set and '/' is escaped, so a
  // '?', '#' or '%' in the path stays part of it.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      // Example: the path "/a b?.db" becomes "file:/a%20b%3F.db?immutable=1".
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  uri += "?immutable=1";
  // A busy timeout of 0 is used because an immutable open takes no locks, so there is nothing to
  // wait for.
  auto raw = open_connection(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, 0);
  return std::unique_ptr<Db>(new Db(raw.release(), path));
}

Db::~Db() {
  // Cached handles are finalized first; otherwise sqlite3_close_v2 would only defer the close
  // until they are.
  clear_statement_cache();
  sqlite3_close_v2(db_);
}

void Db::clear_statement_cache() {
  for (auto& [sql, list] : cache_) {
    for (auto* st : list) sqlite3_finalize(st);
  }
  cache_.clear();
}

void backup_database(Db& from, Db& into, int busy_timeout_ms) {
  sqlite3_backup* backup = sqlite3_backup_init(into.raw(), "main", from.raw(), "main");
  if (!backup) throw SqliteError(sqlite3_errcode(into.raw()), sqlite3_errmsg(into.raw()));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  int rc = SQLITE_OK;
  for (;;) {
    // A step of -1 copies every remaining page at once. BUSY or LOCKED is retried every 20 ms
    // until the deadline, and any other code ends the loop.
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) break;
    const bool busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // finish always runs to release the backup object, even after a failed step; a step error is
  // reported ahead of a finish error.
  const int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    throw SqliteError(rc, std::string("database copy failed: ") + sqlite3_errstr(rc));
  }
  if (finish != SQLITE_OK) {
    throw SqliteError(finish, std::string("database copy failed: ") + sqlite3_errstr(finish));
  }
}

bool Db::checkpoint_truncate() {
  // Each attempt answers at once: with the connection's busy timeout (30 s for a project) an
  // attempt blocked by another process's reader would wait that long, a hundred times over.
  int busy_timeout_ms = 0;
  {
    auto st = prepare("PRAGMA busy_timeout");
    // The current timeout is saved so it can be restored on every exit path.
    if (st.step()) busy_timeout_ms = static_cast<int>(st.integer(0));
  }
  sqlite3_busy_timeout(db_, 0);
  bool done = false;
  // Attempts 0 to 100 make 101 tries with 100 pauses of 20 ms, about two seconds in all.
  for (int attempt = 0; attempt <= 100 && !done; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    try {
      auto st = prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      // (busy, log frames, frames checkpointed)
      done = !(st.step() && st.integer(0) != 0);
    } catch (...) {
      // The saved timeout is restored before the exception propagates.
      sqlite3_busy_timeout(db_, busy_timeout_ms);
      throw;
    }
  }
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  return done;
}

void Db::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // err is allocated by SQLite and is freed once it has been copied.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db_), msg);
  }
}

Statement Db::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  // An entry can exist with an empty list, after give_back created it and prepare popped it, so a
  // fresh handle is prepared then. Two live Statements for the same SQL each get their own handle.
  if (it != cache_.end() && !it->second.empty()) {
    sqlite3_stmt* st = it->second.back();
    it->second.pop_back();
    return Statement(this, std::move(key), st);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "prepare");
  return Statement(this, std::move(key), st);
}

void Db::give_back(std::string sql, sqlite3_stmt* stmt) {
  // Reset and cleared bindings mean the next borrower starts before the first row with every
  // parameter NULL.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  auto& list = cache_[std::move(sql)];
  // At most four idle handles are kept per SQL text; any beyond that are finalized.
  if (list.size() < 4) {
    list.push_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

int64_t Db::changes() const { return sqlite3_changes64(db_); }

// This reports a transaction however it was begun, unlike transaction_serial.
bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The three statements are prepared once and reused: parsing them on every transaction
// showed up in the cost of small writes.
Transaction::Transaction(Db& db) : db_(db) {
  // IMMEDIATE takes the write lock now, so a busy database fails here after the busy timeout
  // rather than at the first write. If this throws, no serial is used.
  db_.prepare("BEGIN IMMEDIATE").run();
  serial_ = ++db_.last_serial_;
  db_.open_serial_ = serial_;
}

Transaction::~Transaction() {
  if (!done_) {
    // The serial is cleared only if it is still the recorded one.
    if (db_.open_serial_ == serial_) db_.open_serial_ = 0;
    try {
      // A failed rollback is swallowed because a destructor must not throw.
      db_.prepare("ROLLBACK").run();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  // If COMMIT throws, done_ stays false and the destructor rolls back.
  db_.prepare("COMMIT").run();
  done_ = true;
  if (db_.open_serial_ == serial_) db_.open_serial_ = 0;
}

std::string sql_placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // n = 3 gives "?, ?, ?", and n = 0 gives "".
    if (i) out += ", ";
    out += "?";
  }
  return out;
}

}  // namespace korvane
