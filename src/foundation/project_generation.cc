/*
 * Reads and writes the reset-generation token in project_state. Per project, it remembers the
 * token, connection and data_version this process last saw, so changed() reports a reset committed
 * by another process and skips the read when nothing was committed meanwhile.
 */
#include "foundation/project_generation.h"

#include <vector>

#include "base/ids.h"

namespace korvane {

namespace {

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS project_state (name TEXT PRIMARY KEY, value TEXT NOT NULL)";

bool has_state_table(Db& db) {
  return db.query_int(
               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
               "name = 'project_state'")
             .value_or(0) > 0;
}

}  // namespace

std::string read_reset_generation(Db& db) {
  // A database without the table reads as the empty generation, the same as one without the row.
  if (!has_state_table(db)) return "";
  auto st = db.prepare("SELECT value FROM project_state WHERE name = 'reset_generation'");
  return st.step() ? st.text(0) : std::string();
}

std::string write_new_reset_generation(Db& db) {
  db.exec(kTable);
  // Sixteen random bytes give the 32 hex digits the stored format expects.
  const std::vector<unsigned char> bytes = random_bytes(16);
  std::string generation = to_hex(bytes.data(), bytes.size());
  db.run("INSERT OR REPLACE INTO project_state (name, value) VALUES ('reset_generation', ?)",
         generation);
  return generation;
}

bool SeenGenerations::changed(Project& project) {
  Db& db = project.db();
  Seen& seen = seen_[project.hash()];
  const int64_t version = db.query_int("PRAGMA data_version").value_or(0);
  // data_version changes only when another connection commits, and its values belong to one
  // connection, so the shortcut holds only for the same Db object; a reopened connection always
  // rereads the token.
  if (seen.known && seen.db == &db && seen.data_version == version) return false;
  seen.db = &db;
  seen.data_version = version;
  std::string generation = read_reset_generation(db);
  if (!seen.known) {
    seen.known = true;
    seen.generation = std::move(generation);
    return false;
  }
  if (generation == seen.generation) return false;
  seen.generation = std::move(generation);
  return true;
}

void SeenGenerations::first_look(Project& project) {
  auto it = seen_.find(project.hash());
  if (it == seen_.end() || !it->second.known) note(project);
}

void SeenGenerations::note(Project& project) {
  Db& db = project.db();
  Seen& seen = seen_[project.hash()];
  seen.db = &db;
  seen.data_version = db.query_int("PRAGMA data_version").value_or(0);
  seen.generation = read_reset_generation(db);
  seen.known = true;
}

}  // namespace korvane
