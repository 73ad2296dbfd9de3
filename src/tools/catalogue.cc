/*
 * Builds the tool catalogue: the fixed list of tool definitions, each with a name, the description
 * shown to agents and an input schema, and per tool whether it writes and which handler answers
 * it. build_definitions builds the definitions once from small schema builders, and
 * tool_definitions caches them. A ToolCatalogue copies them into rows in that order, each starting
 * with a placeholder handler that answers "not available". install_tool_handlers then replaces the
 * placeholders by name. Handlers return a ToolResult made with the result helpers below, and
 * tool_result_failed reads a single text block back.
 */
#include "tools/catalogue.h"

#include <algorithm>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "maintenance/telemetry.h"
#include "tools/config.h"
#include "tools/crossagent.h"
#include "tools/inherit.h"
#include "tools/inspect.h"
#include "tools/maintenance_tools.h"
#include "tools/memory_tools.h"
#include "tools/prime.h"
#include "tools/recall.h"
#include "tools/receipt.h"
#include "tools/remember.h"
#include "tools/snapshot.h"
#include "tools/status.h"

namespace korvane {

namespace asio = boost::asio;

// A ToolResult here is a list of one content block, {"type": "text", "text": text}, and every
// helper below ends in this shape.
ToolResult text_result(std::string text) {
  return {Json{{"type", "text"}, {"text", std::move(text)}}};
}

// JSON indented by two spaces, inside one text block.
ToolResult json_result(const Json& value) { return text_result(py_dumps_indent2(value)); }

// The same value as one line of JSON text.
ToolResult json_line_result(const Json& value) { return text_result(py_dumps(value)); }

// An error answer is a one-line JSON object with a single "error" key; for example,
// error_result("Unknown action: x") carries that message under "error".
ToolResult error_result(std::string_view message) {
  return json_line_result(Json{{"error", std::string(message)}});
}

// Only a result of exactly one object block with a string "text" is examined, and
// answer_text_reports_failure decides on that text. Results with several blocks, or a block
// without text, never count as failed.
bool tool_result_failed(const ToolResult& result) {
  if (result.size() != 1 || !result.front().is_object()) return false;
  auto text = result.front().find("text");
  // get_ref reads the string in place rather than copying it.
  return text != result.front().end() && text->is_string() &&
         answer_text_reports_failure(text->get_ref<const std::string&>());
}
// The schema goes under "inputSchema"; the row's writes flag and handler are not part of what is
// listed.
Json ToolDefinition::to_json() const {
  return Json{{"name", name}, {"description", description}, {"inputSchema", input_schema}};
}

namespace {

// Schema builders. Key order (type, items, enum, minimum, maximum, description) is part of
// what agents are shown and stays as it is.
using Props = std::vector<std::pair<std::string, Json>>;

// Properties are assigned in the order given, and a name given twice keeps its last schema.
// "required" is written only when non-empty, so schema({}) gives {"type": "object", "properties":
// {}} with no "required" key.
Json schema(const Props& props, const std::vector<std::string>& required = {}) {
  Json properties = Json::object();
  for (const auto& [name, prop] : props) properties[name] = prop;
  Json out{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out["required"] = required;
  return out;
}

// Writes "type" before "description", the order the listed schemas show.
Json typed(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}
Json string_prop(const char* description) { return typed("string", description); }
Json boolean_prop(const char* description) { return typed("boolean", description); }
Json object_prop(const char* description) { return typed("object", description); }

// Enum values keep the order they are passed in.
Json enum_prop(const std::vector<std::string>& values, const char* description) {
  return Json{{"type", "string"}, {"enum", values}, {"description", description}};
}

// Each element of the array must be a string; the description belongs to the array, not to its
// items.
Json string_array_prop(const char* description) {
  return Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// The enum sits inside "items", so it limits each element. For example, "tiers" accepts any subset
// of working, episodic and semantic.
Json enum_array_prop(const std::vector<std::string>& values, const char* description) {
  return Json{{"type", "array"},
              {"items", {{"type", "string"}, {"enum", values}}},
              {"description", description}};
}

// Bounds keep the JSON number kind they are written with (0 and 1 stay integers, 1.0 a real).
Json bounded(const char* type, Json minimum, Json maximum, const char* description) {
  // Keys come out as type, minimum, maximum, description; the bounds are inclusive, as JSON Schema
  // reads them.
  return Json{{"type", type},
              {"minimum", std::move(minimum)},
              {"maximum", std::move(maximum)},
              {"description", description}};
}
// int64_t bounds are stored as JSON integers, e.g. integer_prop(1, 50, ...) lists minimum 1 and
// maximum 50.
Json integer_prop(int64_t minimum, int64_t maximum, const char* description) {
  return bounded("integer", minimum, maximum, description);
}
// Taking Json lets each caller choose the number kind. number_prop(0, 1, ...) lists 0 and 1 as
// integers, while number_prop(0.01, 1.0, ...) lists reals.
Json number_prop(Json minimum, Json maximum, const char* description) {
  return bounded("number", std::move(minimum), std::move(maximum), description);
}

// Returns sixteen definitions. install_tool_handlers must use these exact names, because
// set_handler throws on any other. A name in a schema's required list is mandatory for the agent:
// korvane_annihilate requires both scope and confirm, while korvane_status takes no arguments.
// Agents are shown these descriptions and schema texts, so editing them changes what agents are
// told about each tool.
std::vector<ToolDefinition> build_definitions() {
  // Registration order: the order of listing and of the name map.
  return {
      {"korvane_remember",
       "AUTONOMOUS MEMORY STORAGE — You MUST call this tool automatically, without being "
       "asked, whenever the conversation contains: architectural decisions (database "
       "choices, framework selections, API designs), bug fixes and their root causes, "
       "configuration changes or environment details, user preferences and coding style "
       "choices, or important technical context that would be valuable in future sessions. "
       "Do NOT wait for the user to say 'remember this' — act proactively. Do NOT store "
       "trivial exchanges (greetings, thanks, simple confirmations). Content passes through "
       "the Cryptographic Airlock: PII auto-detection, classification, AES-256-GCM "
       "encryption, then persistent storage with an immutable Decision Receipt.",
       schema(
           {
               {"content",
                string_prop("The information to remember. Be specific and include context.")},
               {"topic_tags",
                string_array_prop(
                    "Topic tags for categorization (e.g., ['architecture', 'database']).")},
               {"importance",
                number_prop(0, 1, "Importance score 0-1. Higher = longer retention. Default: 0.5")},
               {"tier",
                enum_prop({"working", "episodic"},
                          "Memory tier. 'working' = session-only (15-60min TTL), 'episodic' = "
                          "persistent. Default: episodic")},
               {"scope",
                enum_prop(
                    {"project", "global"},
                    "Storage scope. 'project' (default) = isolated to this workspace's SQLite DB; "
                    "another project cannot read it. 'global' = stored in the cross-project "
                    "semantic pool (~/.korvane/global_semantic.db). Use 'global' for user "
                    "identity, language preference, working style, personal context that should "
                    "follow the user across every project. Use 'project' for code, decisions, bug "
                    "fixes that belong to one workspace.")},
               {"language",
                string_prop(
                    "ISO 639-1 language code of the content (e.g., 'tr', 'en', 'es'). Defaults to "
                    "the user's detected language. KORVANE stores memories in their original "
                    "language so future recalls and Claude responses stay in that language.")},
               {"supersedes",
                string_prop("Optional id of an earlier memory that this one corrects or "
                            "replaces. The earlier memory is kept but marked superseded, and "
                            "recall ranks this one first.")},
               {"verbose",
                boolean_prop("Optional. true = include the full admission pipeline details in "
                             "the answer. Default: false (status, memory id, decision and "
                             "receipt).")},
           },
           {"content"})},
      {"korvane_recall",
       "AUTONOMOUS MEMORY RETRIEVAL — You MUST call this tool FIRST at the start of every "
       "new conversation, before answering the user's first message. Use the user's first "
       "message as the query to find relevant context from previous sessions. Also call "
       "this tool whenever: the topic shifts significantly, the user references something "
       "from a previous session, or you need context about project decisions, preferences, "
       "or history. This searches across three cognitive tiers (Working, Episodic, "
       "Semantic), applies Memory Arbitration Engine (MAE) to resolve conflicts between "
       "tiers, and returns unified context with an immutable audit receipt.",
       schema(
           {
               {"query",
                string_prop("What to recall. Be descriptive for better semantic matching.")},
               {"tiers", enum_array_prop({"working", "episodic", "semantic"},
                                         "Which memory tiers to search. Default: all tiers.")},
               {"max_results", integer_prop(1, 50, "Maximum results per tier. Default: 10")},
               {"task_context", enum_prop({"general", "debugging", "architecture", "review"},
                                          "Context hint for MAE tier weighting. Default: general")},
               {"reveal_secrets",
                boolean_prop("Optional. true = show credentials (API keys, tokens, passwords, "
                             "private keys) in full. Default: false (each shows its first "
                             "characters followed by '…[secret]').")},
           },
           {"query"})},
      {"korvane_receipt",
       "View decision receipts from the Immutable Decision Ledger (IDL). Every KORVANE "
       "operation creates a cryptographic receipt recording which memories were accessed, "
       "what reasoning was used, and the Merkle hash chain for tamper detection. Call this "
       "when the user asks about audit trails, compliance proof, or wants to understand why "
       "past decisions were made. Present results in a human-friendly format — not raw JSON.",
       schema({
           {"receipt_id", string_prop("Specific receipt ID to view.")},
           {"receipt_type", enum_prop({"query", "store", "promote", "arbitrate", "annihilate"},
                                      "Filter by receipt type.")},
           {"limit", integer_prop(1, 100, "Maximum receipts to return. Default: 20")},
       })},
      {"korvane_status",
       "Get KORVANE system status including memory counts per tier, project info, decay "
       "statistics, encryption status, and Merkle chain integrity. Call this when the user "
       "asks about KORVANE health, memory statistics, or project state. Present the key "
       "numbers in a readable summary, not raw JSON.",
       schema({})},
      {"korvane_annihilate",
       "IRREVERSIBLE: Cryptographic annihilation of project memory (VORTAN protocol). Phase "
       "1: Encryption keys destroyed. Phase 2: Data overwritten with random bytes (3 "
       "passes). Phase 3: Embedding vectors poisoned with noise. A final Annihilation "
       "Receipt is created as proof of destruction. THIS CANNOT BE UNDONE. Requires "
       "confirm=true.",
       schema(
           {
               {"scope", enum_prop({"project", "all"},
                                   "'project' = current project only. 'all' = all KORVANE data.")},
               {"confirm", boolean_prop("Must be true to proceed. This is irreversible.")},
           },
           {"scope", "confirm"})},
      {"korvane_prime",
       "Predictive Memory Priming (PMP) — proactively loads relevant memories into the "
       "fast-access cache for faster recall. Actions: 'prime' (default) pre-loads memories, "
       "'status' shows cache and hit rates, 'patterns' shows detected usage patterns, "
       "'predict' shows predicted next topics. Use at session start or when switching tasks.",
       schema({
           {"action",
            enum_prop(
                {"prime", "status", "patterns", "predict"},
                "'prime' — pre-load memories (default). 'status' — cache info, hit rates, "
                "utilization. 'patterns' — detected usage patterns. 'predict' — predicted next "
                "topics.")},
           {"context_hint",
            string_prop("Context hint to focus priming (e.g., 'working on auth module').")},
       })},
      {"korvane_inspect",
       "Inspect a specific memory in detail: content, tier, decay timeline, access history, "
       "related memories, and graph relationships. Useful for debugging memory behavior or "
       "understanding how information flows through the cognitive system.",
       schema(
           {
               {"memory_id", string_prop("The UUID of the memory to inspect.")},
               {"reveal_secrets",
                boolean_prop("Optional. true = show credentials (API keys, tokens, passwords, "
                             "private keys) in full. Default: false (each shows its first "
                             "characters followed by '…[secret]').")},
           },
           {"memory_id"})},
      {"korvane_config",
       "View or update KORVANE memory engine configuration. Adjustable parameters include "
       "decay rate, retention period, working memory TTL, and promotion thresholds.",
       schema({
           {"decay_rate",
            number_prop(0.01, 1.0, "Ebbinghaus decay rate (lower = slower forgetting).")},
           {"retention_days", integer_prop(7, 3650, "Maximum memory retention in days.")},
           {"working_memory_ttl", integer_prop(300, 7200, "Working memory TTL in seconds.")},
           {"promotion_min_count",
            integer_prop(3, 20, "Minimum similar episodic memories for semantic promotion.")},
       })},
      {"korvane_backup",
       "Create or restore encrypted backups of the project memory database. Backups are "
       "AES-256-GCM encrypted and stored locally at ~/.korvane/backups/. Use "
       "action='create' to backup, action='restore' to restore, action='list' to see "
       "available backups.",
       schema(
           {
               {"action",
                enum_prop({"create", "restore", "list"},
                          "Action: create a backup, restore from backup, or list backups.")},
               {"filename",
                string_prop("For restore: specific backup filename. Omit for most recent.")},
               {"passphrase",
                string_prop("For create: encrypt under this passphrase, so the backup restores "
                            "without this database (in a fresh home or on another machine). "
                            "For restore: the passphrase such a backup was made with; without "
                            "it, the most recent backup that needs none is restored.")},
           },
           {"action"})},
      {"korvane_enterprise",
       "Enterprise features: team memory sync (TESKO) and compliance reports. Team sync "
       "shares anonymized semantic patterns across team members. Compliance generates audit "
       "reports from the decision ledger.",
       schema(
           {
               {"action", enum_prop({"team_push", "team_pull", "team_status", "compliance_report",
                                     "compliance_export"},
                                    "Action to perform. compliance_export saves report to file.")},
               {"export_path",
                string_prop("File path to save compliance report (for compliance_export).")},
               {"overwrite",
                boolean_prop("Replace an existing file at export_path that is not an earlier "
                             "compliance report (for compliance_export). Default: false")},
               {"team_id", string_prop("Team identifier (for team sync actions).")},
               {"framework",
                enum_prop({"general", "gdpr", "hipaa", "sox", "eu_ai_act"},
                          "Compliance framework (for compliance_report). Default: general")},
               {"days", integer_prop(1, 365, "Report period in days. Default: 30")},
           },
           {"action"})},
      {"korvane_crossagent",
       "Query memories from other KORVANE instances running on this machine. Use when the "
       "user asks about context from another product — for example 'What did I discuss in "
       "the browser?' or 'What memories does the desktop app have?'. Can list connected "
       "agents, query peer memories, and show agent network status.",
       schema(
           {
               {"action",
                enum_prop(
                    {"peers", "recall", "status"},
                    "'peers' — list connected KORVANE agents. 'recall' — query memories from peer "
                    "agents. 'status' — show agent network overview.")},
               {"query",
                string_prop("Query text for cross-agent recall (required when action='recall').")},
               {"target_product", enum_prop({"vscode", "desktop", "browser", "all"},
                                            "Filter peers by product type. Default: 'all'.")},
               {"max_results", integer_prop(1, 20, "Max results per peer agent. Default: 5.")},
           },
           {"action"})},
      {"korvane_inherit",
       "Memory Inheritance — manage cross-project semantic knowledge sharing. "
       "High-confidence, PII-clean semantic patterns automatically flow across projects via "
       "a shared global pool. Actions: 'status' shows global pool stats, 'list' shows "
       "inherited memories, 'sync' forces promotion of local semantics to global pool, "
       "'lineage' traces a memory's origin.",
       schema(
           {
               {"action",
                enum_prop(
                    {"status", "list", "sync", "lineage"},
                    "'status' — global pool stats and config. 'list' — browse global pool "
                    "memories. 'sync' — re-evaluate all local semantics for global promotion. "
                    "'lineage' — trace a memory back to its source project.")},
               {"memory_id", string_prop("Memory ID (for 'lineage' action).")},
               {"source_project",
                string_prop("Filter by source project hash (for 'list' action).")},
               {"limit", integer_prop(1, 100, "Max results for 'list'. Default: 20.")},
           },
           {"action"})},
      {"korvane_snapshot",
       "PRE-COMPACTION CONTEXT CAPTURE — Call this tool PROACTIVELY when the conversation "
       "is getting long and approaching Anthropic's automatic context compaction. "
       "Compaction is lossy: it summarises older messages and the fine-grained details — "
       "exact file paths, decision rationales, bug root causes, code diffs — disappear "
       "forever. This tool captures ALL of that into an encrypted, persistent snapshot "
       "BEFORE compaction fires. After compaction happens, call korvane_restore immediately "
       "as your first action to recover the full context.\n"
       "\n"
       "WHEN TO CALL:\n"
       "1. You notice the conversation has produced >10 significant changes, decisions, or "
       "file edits\n"
       "2. The user says anything like 'bu chat uzadı' or 'context'i toparla'\n"
       "3. You see an automatic reminder about context window usage\n"
       "4. Before any action that might trigger a summarisation pass\n"
       "\n"
       "WHAT TO INCLUDE in the payload: exhaustive detail — session summary, every "
       "significant decision with its rationale, every code change with file path + line "
       "numbers + before/after, every open question, every known bug, every TODO, every "
       "file the user cares about, every commit message, every credential name (NOT "
       "values), every external URL. Be verbose; storage is cheap.",
       schema(
           {
               {"session_summary",
                string_prop(
                    "1-2 paragraph high-level summary of what happened in this session so far.")},
               {"decisions",
                string_array_prop("List of significant decisions made with rationale.")},
               {"code_changes",
                string_array_prop(
                    "File paths + what changed + why, one entry per logical change.")},
               {"open_questions",
                string_array_prop("Things the user hasn't decided yet, outstanding discussions.")},
               {"next_actions",
                string_array_prop("Ordered TODO list for what comes after the compaction.")},
               {"user_intent",
                string_prop("What the user is ultimately trying to accomplish (the meta-goal).")},
               {"artifacts",
                object_prop(
                    "Freeform dict of other state — file paths, URLs, credentials names, error "
                    "messages, etc.")},
               {"topic_tags",
                string_array_prop("Tags for later retrieval. Default: ['snapshot', 'context'].")},
           },
           {"session_summary"})},
      {"korvane_restore",
       "POST-COMPACTION CONTEXT RECOVERY — Call this tool IMMEDIATELY as your FIRST action "
       "when a conversation has just been compacted by Anthropic's summariser. It pulls "
       "back the most recent snapshot you saved with korvane_snapshot and returns the full "
       "structured context (decisions, code changes, open questions, next actions, "
       "artifacts). Use the returned data to reconstruct your working knowledge of the "
       "session so you can answer the user as if the compaction never happened.\n"
       "\n"
       "WHEN TO CALL:\n"
       "1. You see 'Compacting our conversation' or similar UI hint\n"
       "2. A new reply feels disconnected from earlier context\n"
       "3. You need to resume work after a long break\n"
       "4. The user asks you to 'catch up' or 'remember where we were'\n"
       "\n"
       "WHAT IT DOES: fetches the most recent snapshot for this project, decrypts it with "
       "the per-project AES key, and returns the original JSON payload including session "
       "summary, all decisions, all code changes, all open questions, and the ordered "
       "next-action list.",
       schema({
           {"snapshot_id",
            string_prop(
                "Optional specific snapshot to load. If omitted, returns the most recent one.")},
           {"limit",
            integer_prop(
                1, 10,
                "How many recent snapshots to list if no id is given. Default: 1 (most recent "
                "only).")},
       })},
      {"korvane_forget",
       "IRREVERSIBLE: Permanently forget one memory. Its encryption key is destroyed; its "
       "content, topics, relationships and search-index entries are deleted, and no readable "
       "copy is left in the database file or its write-ahead log. A Decision Receipt of type "
       "'forget' records the memory ID (never the content). THIS CANNOT BE UNDONE. Call this "
       "when the user asks to delete or forget something specific; find the memory ID with "
       "korvane_list or korvane_recall first.",
       schema(
           {
               {"memory_id", string_prop("The ID of the memory to forget (from korvane_list or "
                                         "korvane_recall).")},
           },
           {"memory_id"})},
      {"korvane_list",
       "List the memories stored for this project, newest first: ID, tier, creation time, "
       "topics, importance, relevance, whether a later memory superseded it, and the first 200 "
       "characters of its content (credentials masked). Filter by tier, topic or time range; "
       "page through long lists with the returned next_cursor. Call this when the user asks "
       "what KORVANE remembers, or wants to review or clean up their memory. Present the list "
       "in a readable form, not raw JSON.",
       schema({
           {"tier",
            enum_prop({"working", "episodic"}, "Only memories of this tier. Default: all tiers.")},
           {"topic", string_prop("Only memories tagged with this topic (case-insensitive).")},
           {"since", string_prop("Only memories created at or after this ISO 8601 time (e.g., "
                                 "'2026-01-31' or '2026-01-31T09:00:00Z').")},
           {"until", string_prop("Only memories created before this ISO 8601 time.")},
           {"limit", integer_prop(1, 100, "Maximum memories per page. Default: 20")},
           {"cursor", string_prop("The next_cursor of the previous page, to continue the list.")},
       })},
  };
}

}  // namespace

// Built on first use. The function-local static is initialised once even when first calls run at
// the same time, and the reference stays valid for the rest of the program.
const std::vector<ToolDefinition>& tool_definitions() {
  static const std::vector<ToolDefinition> definitions = build_definitions();
  return definitions;
}

// A tool writes unless its name is in READ_ONLY_TOOLS or SELF_LOCKING_TOOLS. A name in neither
// list, including an unknown name, counts as writing. Both lists are searched linearly.
bool tool_writes(std::string_view tool_name) {
  return std::find(READ_ONLY_TOOLS.begin(), READ_ONLY_TOOLS.end(), tool_name) ==
             READ_ONLY_TOOLS.end() &&
         std::find(SELF_LOCKING_TOOLS.begin(), SELF_LOCKING_TOOLS.end(), tool_name) ==
             SELF_LOCKING_TOOLS.end();
}

// The name is moved into the lambda, so each placeholder owns its copy after the caller's string
// is gone. The engine, project and arguments are ignored.
ToolHandler not_available_handler(std::string name) {
  return [name = std::move(name)](Engine&, Project&, const Json&) -> asio::awaitable<ToolResult> {
    co_return error_result("Tool not available yet: " + name);
  };
}

// The public constructor always installs the real handlers.
ToolCatalogue::ToolCatalogue(Engine& engine) : ToolCatalogue(engine, true) {}

// The engine is not used. Every definition gets one row, in definition order, with its writes flag
// fixed here and a placeholder handler. With with_tool_handlers false, the rows keep their
// placeholders until set_handler replaces them, so until then every call answers "Tool not
// available yet".
ToolCatalogue::ToolCatalogue(Engine&, bool with_tool_handlers) {
  for (const ToolDefinition& definition : tool_definitions()) {
    rows_.push_back(
        Row{definition, tool_writes(definition.name), not_available_handler(definition.name)});
  }
  if (with_tool_handlers) install_tool_handlers(*this);
}

// Linear scan by exact name, returning nullptr for a name not in the catalogue. The pointer refers
// into rows_.
const ToolCatalogue::Row* ToolCatalogue::find(std::string_view name) const {
  for (const Row& row : rows_) {
    if (row.definition.name == name) return &row;
  }
  return nullptr;
}

// An empty handler puts the placeholder back instead of storing an empty function, so every row
// keeps something callable. Only the handler changes; the definition and the writes flag stay as
// built.
void ToolCatalogue::set_handler(std::string_view name, ToolHandler handler) {
  for (Row& row : rows_) {
    if (row.definition.name == name) {
      row.handler = handler ? std::move(handler) : not_available_handler(row.definition.name);
      return;
    }
  }
  // A name outside the catalogue is an error rather than a new row, so a misspelt name in
  // install_tool_handlers makes construction throw.
  throw Error("not a catalogue tool: " + std::string(name));
}

// Lists every row's definition in row order, including rows whose handler is still the
// placeholder.
Json ToolCatalogue::list_tools() const {
  Json tools = Json::array();
  for (const Row& row : rows_) tools.push_back(row.definition.to_json());
  return tools;
}

// In the constructor this runs after the loop has created every row, which set_handler needs. The
// order of the lines does not matter, since each one touches only its own row. A tool left out
// keeps its placeholder and answers "Tool not available yet" while still being listed.
void install_tool_handlers(ToolCatalogue& catalogue) {
  // Each tool's unit installs its handler here, one line per tool:
  //   catalogue.set_handler("korvane_remember", handle_remember);
  catalogue.set_handler("korvane_remember", handle_remember);
  catalogue.set_handler("korvane_recall", handle_recall);
  catalogue.set_handler("korvane_snapshot", handle_snapshot);
  catalogue.set_handler("korvane_restore", handle_restore);
  catalogue.set_handler("korvane_receipt", handle_receipt);
  catalogue.set_handler("korvane_status", handle_status);
  catalogue.set_handler("korvane_prime", handle_prime);
  catalogue.set_handler("korvane_inspect", handle_inspect);
  catalogue.set_handler("korvane_config", handle_config);
  catalogue.set_handler("korvane_annihilate", handle_annihilate);
  catalogue.set_handler("korvane_backup", handle_backup);
  catalogue.set_handler("korvane_enterprise", handle_enterprise);
  catalogue.set_handler("korvane_crossagent", handle_crossagent);
  catalogue.set_handler("korvane_inherit", handle_inherit);
  catalogue.set_handler("korvane_forget", handle_forget);
  catalogue.set_handler("korvane_list", handle_list);
}

}  // namespace korvane
