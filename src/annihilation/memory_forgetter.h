// Forgetting one memory: the single-memory form of annihilation. Its data key is destroyed
// (so any copy of its ciphertext, in a backup or elsewhere, stays unreadable), its row, topic
// links, relationships, keyword-index row, canary rows and pool rows are deleted with
// secure_delete on, the process's copies (working memory, prime cache) are dropped, a
// `forget` receipt naming the id (never the content) is written, and the write-ahead log is
// checkpointed and truncated so no earlier page version survives in the file or the log.
//
// Engine-loop only; synchronous SQL, no suspension. Callers hold the write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

// Receipt type of a forgotten memory (stored; must not change).
inline constexpr const char* FORGET_RECEIPT_TYPE = "forget";

struct ForgetResult {
  std::string memory_id;
  std::string tier;  // "episodic", "semantic" or "working"
  bool key_destroyed = false;
  int64_t relationships_removed = 0;
  int64_t topics_removed = 0;
  int64_t global_pool_rows_removed = 0;
  std::string receipt_id;
  // {"status": "forgotten", "memory_id", "tier", "key_destroyed", "relationships_removed",
  //  "topics_removed", "global_pool_rows_removed", "receipt_id"}
  Json to_json() const;
};

// Forgets the memory `memory_id` of `project`: an episodic or semantic row, or a working
// memory of the tool session. nullopt when no tier holds it (nothing is written then).
// Throws SqliteError, or Error when the log could not be truncated (the memory is deleted
// and its key destroyed by then).
std::optional<ForgetResult> forget_memory(Project& project, const std::string& memory_id);

}  // namespace korvane
