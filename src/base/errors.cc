/*
 * Classifies a SqliteError's extended result code for the callers that test it.
 */
#include "base/errors.h"

#include <sqlite3.h>

namespace korvane {

bool SqliteError::is_unique_violation() const {
  return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool SqliteError::is_damaged_file() const {
  // The low byte of an extended code is its primary code.
  const int primary = code_ & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace korvane
