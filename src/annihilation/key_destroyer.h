// Phase 1 of annihilation: every data key of the project is destroyed, memory and backup
// keys alike, so every payload encrypted under them becomes unreadable for good.
// Engine-loop only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/engine.h"

namespace korvane {

// Destroys the keys cached by the project's encryption engine (a key that fails is logged
// and the loop goes on), adds the references stored in `encryption_keys` but never loaded,
// and deletes every stored key, in one transaction. Returns the count and the references.
// Throws SqliteError.
std::pair<int64_t, std::vector<std::string>> destroy_all_keys(Project& project);

}  // namespace korvane
