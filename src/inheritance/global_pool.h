// The global pool: confident, personal-data-clean semantic knowledge shared by every
// project of the user through the one global database (engine.get_global_db()).
// Memories enter by promotion (the gate of inheritance_policy.h, paying a confidence tax)
// or by pinning an episodic memory; other projects read them back ranked by similarity
// times confidence. Pooled rows keep the source project's ciphertext and key reference,
// which only that project can open; what the pool serves elsewhere is the plaintext
// pattern description.
//
// Engine-loop only. Writers (pin, promote, sync) are serialised by the callers' write
// lock; the global connection is shared by all projects. Callers check the setting
// `inheritance_enabled` before using any of this.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "foundation/engine.h"
#include "inheritance/inheritance_policy.h"
#include "memory/memory_records.h"

namespace korvane {

// Ranked entries keep only rows at least this similar to the query.
inline constexpr double GLOBAL_POOL_MIN_SIMILARITY = 0.2;
// How many of the most confident foreign rows a pool query considers.
inline constexpr int64_t GLOBAL_POOL_CANDIDATES = 50;

// Copies one episodic memory of `project` into the pool at once, without the promotion
// gate, at confidence max(its confidence, 0.95). A missing or empty `pattern_description`
// becomes "(global pin)". The pooled row carries the plaintext description, which every
// project can read, so the airlock screens it first: personal data is redacted to its type
// tokens (the answer lists the types under "pii_redacted" and the row is not marked clean),
// and a description that still holds personal data after redaction is not pinned
// ({"status": "skipped", "reason", "pii_types"}). Answers {"status": "pinned", "global_id",
// "source_episodic_id", "confidence"}, {"status": "skipped", "reason": "episodic not found"}, or
// {"status": "error", "reason": <database error>} when the insert fails (a second pin of the
// same memory). Throws when the project's or the global database cannot be opened.
Json pin_episodic_to_global(Project& project, const std::string& episodic_memory_id,
                            const std::optional<std::string>& project_name = std::nullopt,
                            const std::optional<std::string>& pattern_description = std::nullopt);

// Offers one semantic memory of `project` to the pool under `policy` (the default policy of
// the engine's settings when null). Answers {"status": "promoted", "global_id",
// "source_memory_id", "confidence" (after tax), "original_confidence", "project"},
// {"status": "already_promoted", "source_memory_id"} when the pool holds it already,
// {"status": "skipped", "reason"} when missing or refused by the gate. A promotion publishes
// `memory_inherited_to_global`. Any other database failure throws (SqliteError); nothing is
// left half-written.
Json promote_to_global(Project& project, const std::string& semantic_memory_id,
                       const std::string& project_name = "",
                       const InheritancePolicy* policy = nullptr);

// The promotion engine's hand-off of a new pattern: promote_to_global under the pattern's
// own project (its hash, and the name from its project.json). Throws what that throws.
void hand_off_promoted_pattern(Project& project, const std::string& semantic_memory_id);

// Pool memories of projects other than `current_project_hash` that match `query_text`:
// cosine similarity with `query_embedding` where both it and the row have vectors, else the
// share of query words (longer than two characters) found in the description, times 0.5.
// Rows below GLOBAL_POOL_MIN_SIMILARITY are dropped; the rest are ordered by relevance
// (similarity x confidence), ties in confidence order, and the first `limit` are answered as
// entry objects (`inherited` true, `tier` "semantic"). An unopenable global database gives
// an empty list; other database failures throw.
std::vector<Json> rank_global_pool(Engine& engine, const std::string& query_text,
                                   const std::optional<Embedding>& query_embedding,
                                   const std::string& current_project_hash, int64_t limit = 5);

// rank_global_pool with the query embedded by the engine's embedder when one is available
// (the keyword path otherwise).
boost::asio::awaitable<std::vector<Json>> query_global_pool(Engine& engine, std::string query_text,
                                                            std::string current_project_hash,
                                                            int64_t limit = 5);

// {"total", "from_current", "from_others", "projects": [{"hash", "name", "count"}, ...]},
// counted for `project` (the caller's project). All zero and empty when the global database
// cannot be opened.
Json get_global_stats(Project& project);

// Where a pooled memory came from, looked up by its global id or its source memory id:
// {"found": true, "global_id", "source_project_hash", "source_project_name",
// "source_memory_id", "confidence_score", "original_confidence", "inheritance_depth",
// "inherited_at", "created_at"}, {"found": false, "memory_id"}, or {"found": false,
// "error": "Global DB not available"}.
Json get_lineage(Engine& engine, const std::string& memory_id);

// Offers every personal-data-clean semantic memory of `project` to the pool under the
// project's own hash and the name from its project.json ("" when unreadable). Answers
// {"total_evaluated", "promoted", "already_in_global", "skipped", "project_hash",
// "project_name"}. Database failures throw.
Json sync_all_local(Project& project);

// The `name` of the project's project.json, or "" when missing or unreadable.
std::string read_project_name(Project& project);

}  // namespace korvane
