/*
 * Answers korvane_inspect for one episodic memory. It loads the memory and its related memories
 * and recomputes the memory's relevance at the current wall time. It then builds the memory,
 * decay, access and security sections, plus short previews of the first related memories. Secrets
 * are masked across the whole assembled answer, previews included, unless reveal_secrets is set.
 */
#include "tools/inspect.h"

#include "base/pyfmt.h"
#include "base/secrets.h"
#include "base/text.h"
#include "memory/decay_engine.h"
#include "memory/episodic_store.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// At most 5 related memories are shown, each with its content cut by cp_cut to 80 characters.
constexpr size_t kRelatedShown = 5;
constexpr size_t kRelatedContentChars = 80;

}  // namespace

asio::awaitable<ToolResult> handle_inspect(Engine& engine, Project& project,
                                           const Json& arguments) {
  std::string memory_id = tool_args::text(arguments, "memory_id", "");
  // A missing memory answers a compact one-line JSON error with a hint, without looking up related
  // memories.
  std::optional<EpisodicMemory> memory = co_await episodic::get(project, memory_id);
  if (!memory) {
    co_return json_line_result(Json{{"error", "Memory '" + memory_id + "' not found."},
                                    {"hint", "Use korvane_recall first to find memory IDs."}});
  }
  // All related memories are fetched, but only the first kRelatedShown reach the answer.
  std::vector<EpisodicMemory> related = co_await episodic::get_related(project, memory_id, 2);

  // At the present UTC time (the wall clock, not the warpable engine clock).
  double relevance = decay::calculate_relevance(memory->created_at, memory->stability,
                                                memory->decay_rate, memory->access_count,
                                                memory->last_accessed, engine.clock().wall_now());

  Json result;
  result["memory"] = Json{{"id", memory->id},
                          {"content", memory->content},
                          {"tier", to_string(memory->tier)},
                          {"topic_tags", memory->topic_tags},
                          {"classification", memory->classification},
                          {"source_type", memory->source_type},
                          {"created_at", py_str(memory->created_at)}};
  // current_relevance is recomputed now and rounded to 4 places, while stored_relevance is the
  // value on the row. The two can differ, for example 0.8123 now against a stored 0.9.
  result["decay"] = Json{{"current_relevance", py_round(relevance, 4)},
                         {"stored_relevance", memory->relevance_score},
                         {"stability", memory->stability},
                         {"decay_rate", memory->decay_rate},
                         {"is_decayed", memory->is_decayed}};
  // A memory that was never accessed has no last_accessed and shows null.
  result["access"] =
      Json{{"count", memory->access_count},
           {"last_accessed",
            memory->last_accessed ? Json(py_str(*memory->last_accessed)) : Json(nullptr)}};
  result["security"] = Json{{"is_canary", memory->is_canary}, {"pii_tags", memory->pii_tags}};
  Json shown = Json::array();
  for (size_t i = 0; i < related.size() && i < kRelatedShown; ++i) {
    shown.push_back(Json{{"id", related[i].id},
                         {"content", cp_cut(related[i].content, kRelatedContentChars)},
                         {"topic_tags", related[i].topic_tags}});
  }
  result["related_memories"] = std::move(shown);
  // Credentials show masked unless the caller asks for them.
  if (!tool_args::flag(arguments, "reveal_secrets")) mask_secrets_in_place(result);
  co_return json_result(result);
}

}  // namespace korvane
