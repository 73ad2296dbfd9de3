// Dropping what the process holds of one project's data outside its database, after the
// database changed under it (a backup restored over it, its memories annihilated):
// the project's extension objects (key cache, ledger head, per-project caches such as the
// prime cache), the working memory the tools fill, and whatever other engine-wide cache
// registered a hook here. After a reset the next use reloads from the database, so no
// recall can serve a memory the database no longer has and the next receipt links to the
// stored chain. Engine-loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/engine.h"

namespace korvane {

// engine.ext<ProjectResetHooks>(): callbacks of engine-wide caches that hold project data
// and are not extension objects of the Project (those are dropped by reset_extensions()),
// and each project's reset generation.
// A cache that keeps entries per project hash registers here and drops that project's.
class ProjectResetHooks {
 public:
  using Hook = std::function<void(Project&)>;
  explicit ProjectResetHooks(Engine&) {}
  // `key` identifies the hook for remove(); adding a key twice replaces the hook.
  void add(const void* key, Hook hook);
  void remove(const void* key);
  // Runs every hook in the order added; a hook that throws is logged and the rest still run.
  void run(Project& project);

  // How many resets the project (by hash) went through in this process; 0 before the first.
  uint64_t generation(const std::string& project_hash) const;
  void bump_generation(const std::string& project_hash) { ++generations_[project_hash]; }

 private:
  std::vector<std::pair<const void*, Hook>> hooks_;
  std::map<std::string, uint64_t> generations_;
};

// The project's reset generation in this process: it grows at every reset_project_state (an
// annihilation, a restored backup). Work that reads project data, lets go of the write lock
// and writes from what it read later compares the generation it started under with the
// current one under the lock, and drops its work when they differ: what it read may be
// destroyed.
uint64_t reset_generation(Project& project);

// Drops the project's process-held state, after bumping its reset generation: the reset
// hooks, the working memory of the tool session (shared by every project today, so it is
// dropped as a whole), then the project's extension objects. Any extension reference held
// by the caller is dangling afterwards. Afterwards the project's stored reset generation
// counts as seen (foundation/project_generation.h).
void reset_project_state(Project& project);

// Drops the project's process-held state when another process reset the project (restored
// a backup, annihilated it) since this process last looked; true when it did. Called where
// a request starts, before anything reads those copies. Throws SqliteError.
bool catch_up_with_resets(Project& project);

}  // namespace korvane
