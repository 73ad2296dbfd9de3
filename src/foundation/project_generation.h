// The reset generation of a project: a token stored in the project's database that changes
// whenever the database's content is replaced or destroyed as a whole (a backup restored,
// the memories annihilated). Several processes may have one project open at once (the
// daemon and local MCP servers); each keeps copies of project data outside the database
// (working memory, caches, key cache, keyword lists). A process that sees the token change
// drops those copies, so it never serves what another process restored away or destroyed.
//
// Stored (names must not change): project_state(name, value), row "reset_generation",
// value 32 lower-case hex digits; no row counts as the empty generation.
//
// Engine loop only; the seen generations are an engine extension.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/sqlite.h"
#include "foundation/engine.h"

namespace korvane {

// The stored generation; "" when there is none (or no project_state table). Throws
// SqliteError.
std::string read_reset_generation(Db& db);

// Writes a fresh generation with the caller's transaction (or on its own when none is
// open), creating the table when the database predates it. Returns it. Throws SqliteError.
std::string write_new_reset_generation(Db& db);

// What this process last saw of each project: engine.ext<SeenGenerations>().
class SeenGenerations {
 public:
  explicit SeenGenerations(Engine&) {}

  // True when the project's stored generation differs from the one this process last saw
  // (another process reset the project since); the new one is taken as seen. The first
  // look at a project only records it. Cheap while no other connection has committed
  // (PRAGMA data_version). Throws SqliteError.
  bool changed(Project& project);
  // Records the stored generation when the project was never looked at (its first open in
  // this process); nothing otherwise, so a connection closed and reopened meanwhile never
  // hides a change. Throws SqliteError.
  void first_look(Project& project);
  // Takes the stored generation as seen (after this process reset its own copies).
  void note(Project& project);

 private:
  struct Seen {
    const Db* db = nullptr;
    int64_t data_version = -1;
    std::string generation;
    bool known = false;
  };
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace korvane
