/*
 * Answers korvane_inherit by action, and an absent action means status. Status reads the settings
 * and the pool statistics. List queries the global database directly, most confident first, then
 * fetches each entry's topics. Sync and lineage hand the work to the global pool functions.
 */
#include "tools/inherit.h"

#include "base/sqlite.h"
#include "base/text.h"
#include "inheritance/global_pool.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// Each of these helpers maps a SQL NULL column to JSON null, instead of reading it as 0 or an
// empty string.
Json real_or_null(Statement& st, int index) {
  return st.is_null(index) ? Json(nullptr) : Json(st.real(index));
}
Json integer_or_null(Statement& st, int index) {
  return st.is_null(index) ? Json(nullptr) : Json(st.integer(index));
}
Json text_or_null(Statement& st, int index) {
  return st.is_null(index) ? Json(nullptr) : Json(st.text(index));
}

Json status_answer(Engine& engine, Project& project) {
  const Settings& s = engine.get_settings();
  Json out;
  out["enabled"] = s.inheritance_enabled;
  out["confidence_threshold"] = s.inheritance_confidence_threshold;
  out["confidence_tax"] = s.inheritance_confidence_tax;
  out["max_global_results_per_recall"] = s.inheritance_max_global_results;
  out["global_pool"] = get_global_stats(project);
  return out;
}

// source_project filters by exact hash, and limit defaults to 20.
Json list_answer(Engine& engine, const Json& arguments) {
  std::string source = tool_args::text(arguments, "source_project", "");
  int64_t limit = tool_args::integer(arguments, "limit", 20);
  Db& db = engine.get_global_db();
  const bool filtered = !source.empty();
  std::string sql =
      "SELECT id, source_project_hash, source_project_name, pattern_description, "
      "confidence_score, original_confidence, inheritance_depth, inherited_at "
      "FROM global_semantic_memories";
  if (filtered) sql += " WHERE source_project_hash = ?";
  sql += " ORDER BY confidence_score DESC LIMIT ?";
  Statement st = db.prepare(sql);
  // Parameters are numbered from 1, so the limit takes index 2 when the source filter is bound and
  // index 1 otherwise.
  int index = 1;
  if (filtered) st.bind(index++, source);
  st.bind(index, limit);

  Json memories = Json::array();
  while (st.step()) {
    std::string id = st.text(0);
    std::string hash = st.text_opt(1).value_or("");
    std::string name = st.text_opt(2).value_or("");
    Json entry;
    entry["id"] = id;
    entry["source_project_hash"] = hash;
    // A nameless source shows the first 8 characters of its hash plus "...": hash "abcdef123456"
    // gives "abcdef12...".
    entry["source_project_name"] = name.empty() ? cp_cut(hash, 8) + "..." : name;
    entry["pattern"] = st.text_opt(3).value_or("");
    entry["confidence"] = real_or_null(st, 4);
    entry["original_confidence"] = real_or_null(st, 5);
    entry["depth"] = integer_or_null(st, 6);
    entry["inherited_at"] = text_or_null(st, 7);
    memories.push_back(std::move(entry));
  }
  // Topics are read after the main statement is exhausted, with one prepared query per entry, so a
  // list of 20 entries costs 21 queries.
  for (Json& entry : memories) {
    Statement topics =
        db.prepare("SELECT topic_name FROM global_memory_topics WHERE memory_id = ?");
    topics.bind(1, entry["id"].get<std::string>());
    Json names = Json::array();
    while (topics.step()) names.push_back(topics.text_opt(0).value_or(""));
    entry["topics"] = std::move(names);
  }
  Json out;
  // count is the number of entries returned, not the pool's total size.
  out["count"] = memories.size();
  out["memories"] = std::move(memories);
  return out;
}

}  // namespace

asio::awaitable<ToolResult> handle_inherit(Engine& engine, Project& project,
                                           const Json& arguments) {
  std::string action = tool_args::text(arguments, "action", "status");
  if (action == "status") co_return json_result(status_answer(engine, project));
  if (action == "list") co_return json_result(list_answer(engine, arguments));
  if (action == "sync") co_return json_result(sync_all_local(project));
  if (action == "lineage") {
    std::string memory_id = tool_args::text(arguments, "memory_id", "");
    // An absent or empty memory_id is refused before any lookup.
    if (memory_id.empty()) co_return error_result("memory_id is required for lineage action.");
    co_return json_result(get_lineage(engine, memory_id));
  }
  co_return error_result("Unknown action: " + action);
}

}  // namespace korvane
