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

// The answer's memory entry: id, content, topic_tags, relevance, similarity, created_at.
Json memory_to_json(const MemoryBase& memory, const std::optional<double>& relevance);

// korvane_recall's handler.
boost::asio::awaitable<ToolResult> handle_recall(Engine& engine, Project& project,
                                                 const Json& arguments);

// Hook points of the recall flow, in the order it reaches them. Until priming and the
// pool supplement are wired in, they answer a miss, an empty list and nothing.
struct PrimedLists {
  std::vector<EpisodicMemory> episodic;
  std::vector<SemanticMemory> semantic;
};
boost::asio::awaitable<std::optional<PrimedLists>> recall_prime_cache_lookup(
    Engine& engine, Project& project, const std::string& query_text, int64_t max_results);
boost::asio::awaitable<std::vector<Json>> recall_global_pool_supplement(
    Engine& engine, Project& project, const std::string& query_text,
    const std::vector<std::string>& tiers);
void recall_after_bookkeeping(Engine& engine, Project& project, bool cache_hit,
                              const std::vector<EpisodicMemory>& episodic,
                              const std::vector<SemanticMemory>& semantic,
                              const std::string& query_text, size_t result_count);

}  // namespace korvane
