/*
 * Serialises an annihilation record to a JSON object whose keys match the struct's fields one for
 * one.
 */
#include "annihilation/annihilation_result.h"

namespace korvane {

Json AnnihilationResult::to_json() const {
  Json out;
  out["scope"] = scope;
  out["status"] = status;
  out["keys_destroyed"] = keys_destroyed;
  out["key_refs_destroyed"] = key_refs_destroyed;
  out["episodic_destroyed"] = episodic_destroyed;
  out["semantic_destroyed"] = semantic_destroyed;
  out["receipts_preserved"] = receipts_preserved;
  out["relationships_destroyed"] = relationships_destroyed;
  out["topics_destroyed"] = topics_destroyed;
  out["overwrite_passes"] = overwrite_passes;
  out["embeddings_poisoned"] = embeddings_poisoned;
  // An unset receipt id or timestamp is written as JSON null rather than left out, so every key is
  // always present.
  out["receipt_id"] = receipt_id ? Json(*receipt_id) : Json(nullptr);
  out["duration_ms"] = duration_ms;
  out["timestamp"] = timestamp ? Json(*timestamp) : Json(nullptr);
  out["projects"] = projects;
  out["global_pool_rows_destroyed"] = global_pool_rows_destroyed;
  return out;
}

}  // namespace korvane
