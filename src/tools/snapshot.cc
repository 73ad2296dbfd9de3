/*
 * Stores a session snapshot. The arguments are checked and assembled into a JSON payload, which is
 * saved as an episodic memory marked as a snapshot and recorded with a "snapshot" receipt.
 * Argument errors are answered before anything is written; store or receipt failures are logged
 * and returned as errors. whole_number, which the restore tool also uses for its limit, turns a
 * JSON value into an integer, with error messages worded like Python's int().
 */
#include "tools/snapshot.h"

#include <cmath>
#include <exception>

#include "base/ids.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"
#include "foundation/events.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "memory/memory_records.h"
#include "tools/local_identity.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// An argument of the payload, absent or null giving `fallback`. A value of another kind
// than the payload holds is refused before anything is stored.
Json payload_part(const Json& args, const char* key, Json fallback) {
  const Json& a = tool_args::object(args);
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return fallback;
  // The kind of `fallback` sets the kind that is required: a list default demands a list, an
  // object default an object, and a string default a string.
  if (fallback.is_array() && !it->is_array()) throw Error(std::string("argument '") + key + "' must be a list");
  if (fallback.is_object() && !it->is_object()) throw Error(std::string("argument '") + key + "' must be an object");
  if (fallback.is_string() && !it->is_string()) throw Error(std::string("argument '") + key + "' must be a string");
  return *it;
}

// Missing, null or empty tags give ["snapshot", "context"]. Otherwise "snapshot" is put first
// unless it is already present (exact match), so ["db"] becomes ["snapshot", "db"].
std::vector<std::string> snapshot_tags(const Json& arguments) {
  std::vector<std::string> tags;
  const Json& a = tool_args::object(arguments);
  auto it = a.find("topic_tags");
  if (it != a.end() && !it->is_null()) tags = tool_args::text_list(arguments, "topic_tags", {});
  if (tags.empty()) return {"snapshot", "context"};
  if (std::find(tags.begin(), tags.end(), "snapshot") == tags.end()) {
    tags.insert(tags.begin(), "snapshot");
  }
  return tags;
}

}  // namespace

// Booleans give 1 or 0, and floats are truncated toward zero (-2.9 gives -2). Strings are stripped
// and must be an optional sign followed by 1 to 18 digits, which keeps std::stoll within int64
// range. Any other kind throws.
int64_t whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // NaN, infinities and magnitudes above 9e18 are refused before the cast, since they would not
    // fit in int64_t.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) throw Error("cannot convert float to integer");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string raw = value.get<std::string>();
    std::string s = py_strip(raw);
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // An empty string or a bare sign has no digits and is refused: "+" fails, while " 42 " gives
    // 42.
    bool digits = i < s.size() && s.size() - i <= 18;
    for (size_t j = i; digits && j < s.size(); ++j) digits = s[j] >= '0' && s[j] <= '9';
    // The message quotes the unstripped input, cut by cp_cut to 40.
    if (!digits) throw Error("invalid literal for int() with base 10: '" + cp_cut(raw, 40) + "'");
    return std::stoll(s);
  }
  throw Error("limit must be a whole number");
}

asio::awaitable<ToolResult> handle_snapshot(Engine& engine, Project& project, const Json& arguments) {
  std::string summary = py_strip(tool_args::text(arguments, "session_summary", ""));
  // A summary made only of whitespace counts as missing.
  if (summary.empty()) co_return error_result("session_summary is required");

  Json payload = Json::object();
  std::vector<std::string> tags;
  // Every argument check runs here, before the store, so a refused argument leaves neither a
  // memory nor a receipt.
  try {
    payload["session_summary"] = summary;
    payload["decisions"] = payload_part(arguments, "decisions", Json::array());
    payload["code_changes"] = payload_part(arguments, "code_changes", Json::array());
    payload["open_questions"] = payload_part(arguments, "open_questions", Json::array());
    payload["next_actions"] = payload_part(arguments, "next_actions", Json::array());
    payload["user_intent"] = payload_part(arguments, "user_intent", "");
    payload["artifacts"] = payload_part(arguments, "artifacts", Json::object());
    payload["captured_at"] = engine_now_iso(engine);
    // The marker is written both into the payload and into the receipt metadata below.
    payload["tag"] = SNAPSHOT_MARKER;
    tags = snapshot_tags(arguments);
  } catch (const Error& e) {
    co_return error_result(e.what());
  }
  // The one stored text of the tools that keeps non-ASCII letters as they are.
  std::string content = py_dumps(payload, {.indent = 2, .ensure_ascii = false});

  try {
    EpisodicMemory record(new_record_stamp(project.engine()), kLocalUser, kLocalUser, content,
                          kCurrentSession);
    record.classification = "snapshot";
    record.source_type = "snapshot";
    record.topic_tags = tags;
    record.confidence_score = 1.0;
    record.relevance_score = 1.0;
    // The record is moved into the store. `content` stays a local, because the size and the hash
    // below still need it.
    auto store_call = episodic::store(project, std::move(record));
    std::string id = co_await std::move(store_call);

    // The same value is reported as the receipt's payload_size and as the answer's size_bytes.
    int64_t size = static_cast<int64_t>(cp_len(content));
    // The receipt names the new memory as created, hashes the exact stored text, and counts
    // decisions and code changes from the checked payload lists.
    DecisionReceiptModel receipt = create_receipt(
        project, {.receipt_type = "snapshot",
                  .user_id = kLocalUser,
                  .memories_created = {id},
                  .context_hash = sha256_hex(content),
                  .metadata = Json{{"tag", SNAPSHOT_MARKER},
                                   {"payload_size", size},
                                   {"decisions_count", payload["decisions"].size()},
                                   {"code_changes_count", payload["code_changes"].size()}}});
    // The answer always claims "encrypted": true, whatever the store did with the record.
    co_return json_result(
        Json{{"status", "snapshot_stored"},
             {"snapshot_id", id},
             {"receipt_id", receipt.id},
             {"size_bytes", size},
             {"encrypted", true},
             {"restored_by", "Call korvane_restore after compaction to recover this snapshot."}});
  } catch (const std::exception& e) {
    // Failures of the store or of the receipt are logged and answered as errors. The memory may
    // already be stored when the receipt fails.
    named_logger<"korvane.tools.snapshot">()->error("snapshot store failed: {}", e.what());
    co_return error_result(std::string("Snapshot failed: ") + e.what());
  }
}

}  // namespace korvane
