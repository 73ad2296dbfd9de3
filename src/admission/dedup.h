// Duplicate detection and merge: stage 2 of admission. New content is compared with the
// user's recent episodic memories and one of three actions is recommended: "skip" (a
// near-duplicate is stored), "merge" (a similar memory exists; append to it) or "store".
// With the embedding model it compares vectors of the newest memories; without it, it looks
// for an exact content-hash match. The merge itself is done here too.
//
// Engine-loop only. Callers hold the daemon's write lock (the remember tool does), so a
// merge's read-modify-write of one row is not interleaved with other writers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "admission/admission_action.h"
#include "base/json_writer.h"
#include "foundation/engine.h"
#include "memory/memory_records.h"

namespace korvane::admission {

// Best similarity at or above it: "skip".
inline constexpr double DUPLICATE_THRESHOLD = 0.92;
// Best similarity at or above it (and below DUPLICATE_THRESHOLD): "merge".
inline constexpr double SIMILAR_THRESHOLD = 0.78;
// Number of newest live memories compared by embedding.
inline constexpr int MAX_CANDIDATES = 30;

// Reasons (they appear in pipeline traces and answers; must not change). The first two
// name their thresholds with ">" although the comparisons include equality.
inline constexpr std::string_view kReasonNearDuplicate = "near_duplicate (>0.92)";
inline constexpr std::string_view kReasonSimilarContent = "similar_content (>0.78)";
inline constexpr std::string_view kReasonNoDuplicate = "no_duplicate_found";
inline constexpr std::string_view kReasonExactHash = "exact_hash_match";
inline constexpr std::string_view kReasonNoHashMatch = "no_hash_match (embedding unavailable)";

struct DedupResult {
  AdmissionAction action = AdmissionAction::kStore;
  std::optional<std::string> duplicate_id;  // the matching memory; nullopt for "store"
  double similarity = 0.0;                  // best similarity (1.0 for a hash match, 0.0 for none)
  std::string reason;

  // {"action", "duplicate_id", "similarity" (rounded to four decimals), "reason"}.
  Json to_json() const;
};

// Compares `content` with the newest MAX_CANDIDATES live memories of `user_id` that carry an
// embedding (newest wins among equal similarities; negative similarities never win), or,
// when no embedding model is available, looks for a memory of `user_id` (decayed ones
// included) whose content hash equals the content's; the hash path never proposes "merge".
// Reads project.db() only. Throws SqliteError on a database failure.
// `by_meaning` false takes the hash path even with a model (a caller that compares by
// meaning later, once the vector is computed off the request, with check_duplicate_vector).
boost::asio::awaitable<DedupResult> check_duplicate(Project& project, std::string content,
                                                    std::string user_id = "local",
                                                    bool by_meaning = true);

// The embedding path of check_duplicate for a vector already computed, leaving memory
// `exclude_id` (the memory the vector belongs to) out of the candidates. Engine loop, no
// suspension. Throws SqliteError.
DedupResult check_duplicate_vector(Project& project, const Embedding& embedding,
                                   const std::string& user_id, const std::string& exclude_id = "");

// Appends `new_content` to memory `existing_id`: the stored text becomes the old text, a
// blank line, "[Updated] " and the new text; the embedding and content hash are recomputed,
// the payload is re-encrypted under the row's own key reference, stability grows by 0.2 (at
// most 3.0), access_count by one and updated_at is set. Created time, topics, tags and
// relevance stay as they were; no other row is written.
//
// Returns the identifier of the memory that received the content (`existing_id`), also when
// no such row exists (nothing is written then). Returns nullopt, writing nothing, when the
// existing memory cannot be read (its key is not held, its payload does not decrypt, or a
// legacy plaintext payload is not UTF-8): a merge never overwrites content it could not
// read, and the caller then stores the new content as a memory of its own. Throws
// SqliteError on a database failure, and what the embedding model throws.
boost::asio::awaitable<std::optional<std::string>> merge_memories(Project& project,
                                                                  std::string existing_id,
                                                                  std::string new_content);

}  // namespace korvane::admission
