// A thin RAII layer over one SQLite connection: prepared statements with bound parameters
// (the only way values reach SQL), a statement cache, and a transaction guard.
// A Db belongs to the engine loop thread; it is never shared across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane {

// A BLOB parameter (a text parameter is bound from std::string / string_view).
struct Blob {
  std::string_view data;
};

class Db;

// A prepared statement borrowed from the connection's cache; it is reset and returned to
// the cache when destroyed. Bind indexes start at 1, column indexes at 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, long long value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, Blob blob);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds every argument in order, starting at index 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is available, false when done.
  // Throws SqliteError on failure.
  bool step();
  // Runs to completion (for statements that change data).
  void run();

  int column_count() const;
  int column_index(std::string_view name) const;  // throws Error when there is no such column
  std::string column_name(int index) const;
  bool is_null(int index) const;
  int64_t integer(int index) const;
  double real(int index) const;
  std::string text(int index) const;
  std::optional<std::string> text_opt(int index) const;
  std::string blob(int index) const;  // raw bytes

  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  int64_t integer(std::string_view name) const { return integer(column_index(name)); }
  double real(std::string_view name) const { return real(column_index(name)); }
  std::string text(std::string_view name) const { return text(column_index(name)); }
  std::optional<std::string> text_opt(std::string_view name) const {
    return text_opt(column_index(name));
  }
  std::string blob(std::string_view name) const { return blob(column_index(name)); }

 private:
  friend class Db;
  Statement(Db* db, std::string sql, sqlite3_stmt* stmt);
  Db* db_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  // Opens (creating) the database file. Throws SqliteError when it cannot be opened.
  static std::unique_ptr<Db> open(const std::string& path, int busy_timeout_ms);
  // Opens an existing database file for reading only: nothing is created, and any write
  // through the connection fails. Throws SqliteError when it cannot be opened.
  static std::unique_ptr<Db> open_read_only(const std::string& path, int busy_timeout_ms);
  // Opens an existing database file for reading only, as a file that nothing changes: no
  // locks are taken and no file is created beside it (no -wal, no -shm, no journal). A
  // write-ahead log beside it is not read, so only a database that no connection has open
  // reads whole this way. Throws SqliteError when it cannot be opened.
  static std::unique_ptr<Db> open_immutable(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one or more statements without parameters (schema scripts, pragmas).
  void exec(std::string_view sql);
  // Copies the whole write-ahead log into the database file and cuts the log to nothing.
  // Another connection can keep it from doing so: a reader, or a checkpoint of its own in
  // progress (SQLite then answers busy at once, without its busy handler), so it is tried
  // again for about two seconds. False when the log is still in use then.
  bool checkpoint_truncate();
  // Prepares (or reuses) a statement.
  Statement prepare(std::string_view sql);
  // prepare + bind_all + run.
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    st.run();
  }
  // First column of the first row as integer, or nullopt when there is no row.
  template <class... Args>
  std::optional<int64_t> query_int(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.integer(0);
  }

  int64_t changes() const;
  bool in_transaction() const;
  // The serial number of the Transaction open on this connection, 0 when none is (or the
  // open transaction was begun some other way). Serials start at 1 and never repeat.
  uint64_t transaction_serial() const { return open_serial_; }
  const std::string& path() const { return path_; }
  sqlite3* raw() { return db_; }

  // Prepared statements are cached by SQL text; this drops the cache.
  void clear_statement_cache();

 private:
  friend class Statement;
  Db(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  void give_back(std::string sql, sqlite3_stmt* stmt);
  sqlite3* db_;
  std::string path_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> cache_;
  friend class Transaction;
  uint64_t last_serial_ = 0;
  uint64_t open_serial_ = 0;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when destroyed without commit().
// Never keep one alive across a co_await.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  void commit();
  // This transaction's serial number (Db::transaction_serial while it is open).
  uint64_t serial() const { return serial_; }

 private:
  Db& db_;
  bool done_ = false;
  uint64_t serial_ = 0;
};

// Copies the whole database of `from` over the database of `into` with SQLite's online
// backup: one read transaction on `from` (a consistent copy, whatever other connections
// commit meanwhile) and one write transaction on `into`, so every connection to `into`, in
// any process, sees the new content as it sees any commit; no file is replaced. Waits while
// either side is locked, up to `busy_timeout_ms`. The two connections must not be used by
// another thread meanwhile. Throws SqliteError (busy after the wait, I/O, page sizes of a
// write-ahead-logged `into` that differ).
void backup_database(Db& from, Db& into, int busy_timeout_ms);

// Builds "?, ?, ?" for an IN (...) list of n values.
std::string sql_placeholders(size_t n);

}  // namespace korvane
