#include "base/errors.h"

#include <sqlite3.h>

namespace korvane {

bool SqliteError::is_unique_violation() const {
  return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace korvane
