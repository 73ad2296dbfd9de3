// The record of one annihilation: what was requested and what was destroyed. Stored in
// answers; field names must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace korvane {

// Passes of the data overwrite (one commit after each).
inline constexpr int OVERWRITE_PASSES = 3;
// Method tag written into the annihilate receipt.
inline constexpr const char* ANNIHILATION_METHOD = "VORTAN-v1";

struct AnnihilationResult {
  std::string scope;                 // "project" or "all", as requested
  std::string status = "completed";  // "executing" while running
  int64_t keys_destroyed = 0;
  std::vector<std::string> key_refs_destroyed;
  int64_t episodic_destroyed = 0;
  int64_t semantic_destroyed = 0;
  int64_t receipts_preserved = 0;  // receipts before the final one
  int64_t relationships_destroyed = 0;
  int64_t topics_destroyed = 0;  // topic links (memory_topics rows)
  int64_t overwrite_passes = OVERWRITE_PASSES;
  int64_t embeddings_poisoned = 0;
  std::optional<std::string> receipt_id;
  double duration_ms = 0.0;
  std::optional<std::string> timestamp;
  // The projects whose databases went through the protocol (one for scope "project"), and
  // the rows they had contributed to the cross-project pool, which were removed with them.
  std::vector<std::string> projects;
  int64_t global_pool_rows_destroyed = 0;

  // Every field above, in this order.
  Json to_json() const;
};

}  // namespace korvane
