#include "tools/recall.h"

#include <algorithm>

#include "arbitration/arbitrator.h"
#include "base/ids.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "memory/semantic_store.h"
#include "memory/working_memory.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// The fixed identities of this single-user engine.
constexpr const char* kUser = "local";
constexpr const char* kSession = "current";

bool wants(const std::vector<std::string>& tiers, const char* tier) {
  return std::find(tiers.begin(), tiers.end(), tier) != tiers.end();
}

}  // namespace

Json memory_to_json(const MemoryBase& memory, const std::optional<double>& relevance) {
  Json j;
  j["id"] = memory.id;
  j["content"] = memory.content;
  j["topic_tags"] = memory.topic_tags;
  j["relevance"] = relevance ? Json(*relevance) : Json(nullptr);
  auto it = memory.metadata.find("similarity_score");
  j["similarity"] = it != memory.metadata.end() ? *it : Json(nullptr);
  j["created_at"] = py_str(memory.created_at);
  return j;
}

asio::awaitable<std::optional<PrimedLists>> recall_prime_cache_lookup(Engine&, Project&,
                                                                      const std::string&,
                                                                      int64_t) {
  co_return std::nullopt;
}

asio::awaitable<std::vector<Json>> recall_global_pool_supplement(Engine&, Project&,
                                                                 const std::string&,
                                                                 const std::vector<std::string>&) {
  co_return std::vector<Json>{};
}

void recall_after_bookkeeping(Engine&, Project&, bool, const std::vector<EpisodicMemory>&,
                              const std::vector<SemanticMemory>&, const std::string&, size_t) {}

asio::awaitable<ToolResult> handle_recall(Engine& engine, Project& project, const Json& arguments) {
  std::string query = tool_args::text(arguments, "query", "");
  std::vector<std::string> tiers =
      tool_args::text_list(arguments, "tiers", {"working", "episodic", "semantic"});
  int64_t max_results = tool_args::integer(arguments, "max_results", 10);
  std::string task_context = tool_args::text(arguments, "task_context", "general");
  double start = engine.clock().monotonic_seconds();

  std::vector<WorkingMemory> working;
  std::vector<EpisodicMemory> episodic;
  std::vector<SemanticMemory> semantic;
  bool cache_hit = false;

  auto primed = co_await recall_prime_cache_lookup(engine, project, query, max_results);
  if (primed) {
    cache_hit = true;
    if (wants(tiers, "episodic")) episodic = std::move(primed->episodic);
    if (wants(tiers, "semantic")) semantic = std::move(primed->semantic);
  }
  if (wants(tiers, "working")) {
    working = wm_query(engine, kSession, query,
                       static_cast<size_t>(std::max<int64_t>(0, max_results)));
  }
  if (!cache_hit) {
    if (wants(tiers, "episodic")) {
      episodic = co_await episodic::query(project, kUser, query, max_results);
    }
    if (wants(tiers, "semantic")) {
      semantic = co_await semantic::query(project, kUser, std::string(kUser), query, max_results);
    }
  }

  ArbitrationResult arbitration = arbitrate(&engine, working, episodic, semantic, task_context);
  std::vector<Json> inherited =
      co_await recall_global_pool_supplement(engine, project, query, tiers);

  std::vector<std::string> accessed;
  for (const auto& m : working) accessed.push_back(m.id);
  for (const auto& m : episodic) accessed.push_back(m.id);
  for (const auto& m : semantic) accessed.push_back(m.id);
  for (const auto& g : inherited) {
    auto it = g.find("id");
    accessed.push_back(it != g.end() && it->is_string() ? it->get<std::string>() : "");
  }
  Json arbitration_summary = nullptr;
  if (arbitration.conflicts_detected > 0) {
    arbitration_summary = Json{{"conflicts", arbitration.conflicts_detected},
                               {"strategy", arbitration.resolution_strategy}};
  }
  DecisionReceiptModel receipt = create_receipt(project, {.receipt_type = "query",
                                                          .user_id = kUser,
                                                          .memories_accessed = accessed,
                                                          .arbitration_result = arbitration_summary,
                                                          .context_hash = sha256_hex(query)});
  double duration_ms = py_round((engine.clock().monotonic_seconds() - start) * 1000.0, 2);

  size_t tier_count = working.size() + episodic.size() + semantic.size();
  try {
    recall_after_bookkeeping(engine, project, cache_hit, episodic, semantic, query, tier_count);
  } catch (...) {
    // Bookkeeping never fails a recall.
  }

  Json result;
  result["query"] = query;
  Json w = Json::array(), e = Json::array(), s = Json::array();
  for (const auto& m : working) w.push_back(memory_to_json(m, std::nullopt));
  for (const auto& m : episodic) e.push_back(memory_to_json(m, m.relevance_score));
  for (const auto& m : semantic) s.push_back(memory_to_json(m, std::nullopt));
  result["working"] = std::move(w);
  result["episodic"] = std::move(e);
  result["semantic"] = std::move(s);
  Json inh = Json::array();
  for (auto& g : inherited) inh.push_back(std::move(g));
  result["inherited"] = std::move(inh);
  result["total_results"] = tier_count + inherited.size();
  result["arbitration"] = Json{{"conflicts_detected", arbitration.conflicts_detected},
                               {"resolution_strategy", arbitration.resolution_strategy},
                               {"explanation", arbitration.explanation},
                               {"unified_context", arbitration.unified_context}};
  result["receipt_id"] = receipt.id;
  result["query_duration_ms"] = duration_ms;
  result["pmp_cache_hit"] = cache_hit;
  co_return json_result(result);
}

}  // namespace korvane
