// The recall tool: searches the requested tiers of the request's project, arbitrates
// conflicts between what it found, writes one query receipt and answers one JSON object.
// Read-only for the dispatcher (it runs beside writing tools), although it writes its
// receipt and access counts. Engine-loop only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"
#include "memory/memory_records.h"

namespace korvane {

// Most results a recall answers per tier. A larger `max_results` (up to the 64-bit range;
// beyond it the argument is refused) is held at this, so no request makes a tier search
// read, decrypt and reinforce every row.
inline constexpr int64_t RECALL_MAX_RESULTS = 1000;

// The answer's memory entry: id, content, topic_tags, relevance, similarity (the score it
// was ranked by), created_at, and superseded/superseded_by when a later memory corrected it.
Json memory_to_json(const MemoryBase& memory, const std::optional<double>& relevance,
                    const std::optional<double>& similarity);

// korvane_recall's handler.
boost::asio::awaitable<ToolResult> handle_recall(Engine& engine, Project& project,
                                                 const Json& arguments);

// Hook points of the recall flow, in the order it reaches them, all on the request's project.
//
// The prime-cache lookup (when pmp_enabled and pmp_auto_prime_on_recall are set) reads the
// live prime of user "local" (extending it) and keeps the cached episodic memories that fit
// the query: cosine similarity >= pmp_relevance_threshold when both sides have vectors
// (written into metadata.similarity_score), else any query word longer than two characters
// found in the lower-cased content. It misses when nothing is primed, or when no episodic
// memory fits and the semantic list is empty; otherwise it gives the first `max_results` of
// each list (episodic by similarity, 0.5 without one). Its failures end the recall.
//
// The global-pool supplement (when inheritance_enabled and "semantic" is asked for) answers
// query_global_pool's entries of other projects; any failure gives an empty list.
//
// The after-recall bookkeeping counts a recall hit or miss, and a prime hit (marking the
// used memories as recalled from the prime) or a prime miss, after which a recall that found
// something starts a background context priming with the query. It never throws.
struct PrimedLists {
  std::vector<EpisodicMemory> episodic;
  std::vector<SemanticMemory> semantic;
};
boost::asio::awaitable<std::optional<PrimedLists>> recall_prime_cache_lookup(
    Engine& engine, Project& project, const std::string& query_text, int64_t max_results);
boost::asio::awaitable<std::vector<Json>> recall_global_pool_supplement(
    Engine& engine, Project& project, const std::string& query_text,
    const std::vector<MemoryTier>& tiers);
void recall_after_bookkeeping(Engine& engine, Project& project, bool cache_hit,
                              const std::vector<EpisodicMemory>& episodic,
                              const std::vector<SemanticMemory>& semantic,
                              const std::string& query_text, size_t result_count);

}  // namespace korvane
