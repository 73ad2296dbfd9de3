// korvane_restore: the newest snapshots of the request's project, or one named memory,
// with each payload parsed back. Reads only.
#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "memory/episodic_store.h"
#include "tools/snapshot.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// Upper bound of the limit; the limit is clamped to 1..10, so 0 gives 1 and 50 gives 10.
constexpr int64_t kMaxSnapshots = 10;

// Python's truth value of a parsed JSON document.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  // Arrays and objects count as true only when non-empty, so "[]" and "{}" are false, as in
  // Python.
  return !v.empty();
}

// Builds one answer entry. Content that parses as JSON and is truthy becomes the payload;
// otherwise the raw text is kept. For example, content "0" parses but is falsy, so the payload is
// the string "0" while "structured" is still true.
Json entry(const EpisodicMemory& memory) {
  Json parsed;
  bool structured = py_loads(memory.content, parsed);
  Json out;
  out["snapshot_id"] = memory.id;
  out["created_at"] = py_str(memory.created_at);
  out["topic_tags"] = memory.topic_tags;
  out["payload"] = structured && truthy(parsed) ? parsed : Json(memory.content);
  out["structured"] = structured;
  return out;
}

// Ids of the newest `limit` snapshots. A memory counts as a snapshot by either its classification
// or its source type.
std::vector<std::string> newest_snapshot_ids(Project& project, int64_t limit) {
  std::vector<std::string> ids;
  // rowid breaks ties between snapshots stored within one clock tick: newest first.
  auto st = project.db().prepare(
      "SELECT id FROM episodic_memories WHERE classification = 'snapshot' OR source_type = "
      "'snapshot' ORDER BY created_at DESC, rowid DESC LIMIT ?");
  st.bind(1, limit);
  while (st.step()) ids.push_back(st.text(0));
  return ids;
}

}  // namespace

asio::awaitable<ToolResult> handle_restore(Engine&, Project& project, const Json& arguments) {
  // An id that is blank or only whitespace counts as no id and falls through to the
  // newest-snapshots listing.
  std::string snapshot_id = py_strip(tool_args::optional_text(arguments, "snapshot_id").value_or(""));
  const Json& args = tool_args::object(arguments);
  int64_t limit = 1;
  // whole_number throws for a limit such as "abc" or 1e30. This runs before the try, so its
  // message gets no "Restore failed" prefix. A float such as 3.7 is truncated to 3.
  if (auto it = args.find("limit"); it != args.end()) limit = whole_number(*it);
  limit = std::clamp<int64_t>(limit, 1, kMaxSnapshots);

  try {
    std::vector<EpisodicMemory> records;
    // A named id ignores `limit`, and episodic::get is not limited to snapshots here.
    if (!snapshot_id.empty()) {
      auto get_call = episodic::get(project, snapshot_id);
      std::optional<EpisodicMemory> memory = co_await std::move(get_call);
      if (!memory) co_return error_result("Snapshot '" + snapshot_id + "' not found.");
      records.push_back(std::move(*memory));
    } else {
      std::vector<std::string> ids = newest_snapshot_ids(project, limit);
      if (ids.empty()) {
        co_return json_result(
            Json{{"status", "no_snapshots"},
                 {"message",
                  "No snapshots found for this project. Either this is a fresh session or "
                  "snapshots were never taken. Call korvane_recall for general memory "
                  "retrieval instead."}});
      }
      for (const std::string& id : ids) {
        auto get_call = episodic::get(project, id);
        std::optional<EpisodicMemory> memory = co_await std::move(get_call);
        // An id that was listed but cannot be read is skipped without notice, so "count" can be
        // lower than the number of ids found.
        if (memory) records.push_back(std::move(*memory));
      }
    }
    Json snapshots = Json::array();
    for (const EpisodicMemory& memory : records) snapshots.push_back(entry(memory));
    co_return json_result(
        Json{{"status", "restored"},
             {"count", snapshots.size()},
             {"snapshots", snapshots},
             {"next_step",
              "Read each snapshot's payload carefully. Use `session_summary`, `decisions`, "
              "`code_changes`, `open_questions`, and `next_actions` to rebuild your working "
              "context before replying to the user."}});
  } catch (const std::exception& e) {
    // Any std::exception from the lookups or from building the entries is logged, then returned as
    // an error result.
    named_logger<"korvane.tools.restore">()->error("restore failed: {}", e.what());
    co_return error_result(std::string("Restore failed: ") + e.what());
  }
}

}  // namespace korvane
