// The small family of exceptions for unexpected failures. Boundaries (tool layer,
// dispatcher, HTTP and MCP handlers, scheduler jobs, background tasks) catch them;
// expected outcomes are values, never exceptions.
#pragma once

#include <stdexcept>
#include <string>

namespace korvane {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A SQLite call failed. `code` is SQLite's extended result code.
class SqliteError : public Error {
 public:
  SqliteError(int code, const std::string& message) : Error(message), code_(code) {}
  int code() const { return code_; }
  // The unique-constraint failure (SQLITE_CONSTRAINT_UNIQUE / _PRIMARYKEY).
  bool is_unique_violation() const;
  // The file is not a database or its image is malformed (SQLITE_NOTADB, SQLITE_CORRUPT):
  // opening it again will not help, and nothing should write to it.
  bool is_damaged_file() const;

 private:
  int code_;
};

class IoError : public Error {
 public:
  using Error::Error;
};

class CryptoError : public Error {
 public:
  using Error::Error;
};

// A value (environment variable, argument) that cannot be converted.
class ConfigError : public Error {
 public:
  using Error::Error;
};

}  // namespace korvane
