#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::TestEngine;

TEST(ToolDefinitionsTest, FourteenToolsInRegistrationOrder) {
  std::vector<std::string> names;
  for (const ToolDefinition& d : tool_definitions()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "korvane_remember", "korvane_recall", "korvane_receipt", "korvane_status",
                       "korvane_annihilate", "korvane_prime", "korvane_inspect", "korvane_config",
                       "korvane_backup", "korvane_enterprise", "korvane_crossagent",
                       "korvane_inherit", "korvane_snapshot", "korvane_restore"}));
}

// Whole records as json.dumps writes them (non-ASCII escaped), taken from the catalogue text.
TEST(ToolDefinitionsTest, RecordsMatchTheCatalogueByteForByte) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"korvane_remember",
       R"json({"name": "korvane_remember", "description": "AUTONOMOUS MEMORY STORAGE \u2014 You MUST c)json"
       R"json(all this tool automatically, without being asked, whenever the conversation contains: ar)json"
       R"json(chitectural decisions (database choices, framework selections, API designs), bug fixes a)json"
       R"json(nd their root causes, configuration changes or environment details, user preferences and)json"
       R"json( coding style choices, or important technical context that would be valuable in future s)json"
       R"json(essions. Do NOT wait for the user to say 'remember this' \u2014 act proactively. Do NOT )json"
       R"json(store trivial exchanges (greetings, thanks, simple confirmations). Content passes throug)json"
       R"json(h the Cryptographic Airlock: PII auto-detection, classification, AES-256-GCM encryption,)json"
       R"json( then persistent storage with an immutable Decision Receipt.", "inputSchema": {"type": ")json"
       R"json(object", "properties": {"content": {"type": "string", "description": "The information to)json"
       R"json( remember. Be specific and include context."}, "topic_tags": {"type": "array", "items": )json"
       R"json({"type": "string"}, "description": "Topic tags for categorization (e.g., ['architecture')json"
       R"json(, 'database'])."}, "importance": {"type": "number", "minimum": 0, "maximum": 1, "descrip)json"
       R"json(tion": "Importance score 0-1. Higher = longer retention. Default: 0.5"}, "tier": {"type")json"
       R"json(: "string", "enum": ["working", "episodic"], "description": "Memory tier. 'working' = se)json"
       R"json(ssion-only (15-60min TTL), 'episodic' = persistent. Default: episodic"}, "scope": {"type)json"
       R"json(": "string", "enum": ["project", "global"], "description": "Storage scope. 'project' (de)json"
       R"json(fault) = isolated to this workspace's SQLite DB; another project cannot read it. 'global)json"
       R"json(' = stored in the cross-project semantic pool (~/.korvane/global_semantic.db). Use 'glob)json"
       R"json(al' for user identity, language preference, working style, personal context that should )json"
       R"json(follow the user across every project. Use 'project' for code, decisions, bug fixes that )json"
       R"json(belong to one workspace."}, "language": {"type": "string", "description": "ISO 639-1 lan)json"
       R"json(guage code of the content (e.g., 'tr', 'en', 'es'). Defaults to the user's detected lang)json"
       R"json(uage. KORVANE stores memories in their original language so future recalls and Claude re)json"
       R"json(sponses stay in that language."}}, "required": ["content"]}})json"},
      {"korvane_status",
       R"json({"name": "korvane_status", "description": "Get KORVANE system status including memory co)json"
       R"json(unts per tier, project info, decay statistics, encryption status, and Merkle chain integ)json"
       R"json(rity. Call this when the user asks about KORVANE health, memory statistics, or project s)json"
       R"json(tate. Present the key numbers in a readable summary, not raw JSON.", "inputSchema": {"ty)json"
       R"json(pe": "object", "properties": {}}})json"},
      {"korvane_config",
       R"json({"name": "korvane_config", "description": "View or update KORVANE memory engine configur)json"
       R"json(ation. Adjustable parameters include decay rate, retention period, working memory TTL, a)json"
       R"json(nd promotion thresholds.", "inputSchema": {"type": "object", "properties": {"decay_rate")json"
       R"json(: {"type": "number", "minimum": 0.01, "maximum": 1.0, "description": "Ebbinghaus decay r)json"
       R"json(ate (lower = slower forgetting)."}, "retention_days": {"type": "integer", "minimum": 7, )json"
       R"json("maximum": 3650, "description": "Maximum memory retention in days."}, "working_memory_tt)json"
       R"json(l": {"type": "integer", "minimum": 300, "maximum": 7200, "description": "Working memory )json"
       R"json(TTL in seconds."}, "promotion_min_count": {"type": "integer", "minimum": 3, "maximum": 2)json"
       R"json(0, "description": "Minimum similar episodic memories for semantic promotion."}}}})json"},
      {"korvane_snapshot",
       R"json({"name": "korvane_snapshot", "description": "PRE-COMPACTION CONTEXT CAPTURE \u2014 Call )json"
       R"json(this tool PROACTIVELY when the conversation is getting long and approaching Anthropic's )json"
       R"json(automatic context compaction. Compaction is lossy: it summarises older messages and the )json"
       R"json(fine-grained details \u2014 exact file paths, decision rationales, bug root causes, code)json"
       R"json( diffs \u2014 disappear forever. This tool captures ALL of that into an encrypted, persi)json"
       R"json(stent snapshot BEFORE compaction fires. After compaction happens, call korvane_restore i)json"
       R"json(mmediately as your first action to recover the full context.\n\nWHEN TO CALL:\n1. You no)json"
       R"json(tice the conversation has produced >10 significant changes, decisions, or file edits\n2.)json"
       R"json( The user says anything like 'bu chat uzad\u0131' or 'context'i toparla'\n3. You see an )json"
       R"json(automatic reminder about context window usage\n4. Before any action that might trigger a)json"
       R"json( summarisation pass\n\nWHAT TO INCLUDE in the payload: exhaustive detail \u2014 session )json"
       R"json(summary, every significant decision with its rationale, every code change with file path)json"
       R"json( + line numbers + before/after, every open question, every known bug, every TODO, every )json"
       R"json(file the user cares about, every commit message, every credential name (NOT values), eve)json"
       R"json(ry external URL. Be verbose; storage is cheap.", "inputSchema": {"type": "object", "prop)json"
       R"json(erties": {"session_summary": {"type": "string", "description": "1-2 paragraph high-level)json"
       R"json( summary of what happened in this session so far."}, "decisions": {"type": "array", "ite)json"
       R"json(ms": {"type": "string"}, "description": "List of significant decisions made with rationa)json"
       R"json(le."}, "code_changes": {"type": "array", "items": {"type": "string"}, "description": "Fi)json"
       R"json(le paths + what changed + why, one entry per logical change."}, "open_questions": {"type)json"
       R"json(": "array", "items": {"type": "string"}, "description": "Things the user hasn't decided )json"
       R"json(yet, outstanding discussions."}, "next_actions": {"type": "array", "items": {"type": "st)json"
       R"json(ring"}, "description": "Ordered TODO list for what comes after the compaction."}, "user_)json"
       R"json(intent": {"type": "string", "description": "What the user is ultimately trying to accomp)json"
       R"json(lish (the meta-goal)."}, "artifacts": {"type": "object", "description": "Freeform dict o)json"
       R"json(f other state \u2014 file paths, URLs, credentials names, error messages, etc."}, "topic)json"
       R"json(_tags": {"type": "array", "items": {"type": "string"}, "description": "Tags for later re)json"
       R"json(trieval. Default: ['snapshot', 'context']."}}, "required": ["session_summary"]}})json"},
  };
  for (const Case& c : cases) {
    const ToolDefinition* found = nullptr;
    for (const ToolDefinition& d : tool_definitions()) {
      if (d.name == c.name) found = &d;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(py_dumps(found->to_json()), c.expected) << c.name;
  }
}

TEST(ToolDefinitionsTest, RequiredListsOnlyWhereTheCatalogueHasThem) {
  const std::map<std::string, std::vector<std::string>> required = {
      {"korvane_remember", {"content"}},
      {"korvane_recall", {"query"}},
      {"korvane_annihilate", {"scope", "confirm"}},
      {"korvane_inspect", {"memory_id"}},
      {"korvane_backup", {"action"}},
      {"korvane_enterprise", {"action"}},
      {"korvane_crossagent", {"action"}},
      {"korvane_inherit", {"action"}},
      {"korvane_snapshot", {"session_summary"}},
  };
  for (const ToolDefinition& d : tool_definitions()) {
    SCOPED_TRACE(d.name);
    const Json& schema = d.input_schema;
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_TRUE(schema.at("properties").is_object());
    auto it = required.find(d.name);
    if (it == required.end()) {
      EXPECT_FALSE(schema.contains("required"));
      EXPECT_EQ(schema.size(), 2u);
    } else {
      EXPECT_EQ(schema.at("required"), Json(it->second));
      // Every required property is one the schema describes.
      for (const std::string& p : it->second) EXPECT_TRUE(schema["properties"].contains(p));
    }
    // The record has exactly its three fields, and the schema no defaults.
    EXPECT_EQ(d.to_json().size(), 3u);
    for (const auto& [name, prop] : schema["properties"].items()) {
      EXPECT_FALSE(prop.contains("default")) << name;
      EXPECT_TRUE(prop.contains("description")) << name;
    }
  }
}

TEST(ToolCatalogueRowsTest, ListsDefinitionsInRegistrationOrderAndWhichToolsWrite) {
  TestEngine te;
  ToolCatalogue catalogue(*te.engine, false);
  Json tools = catalogue.list_tools();
  ASSERT_EQ(tools.size(), 14u);
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i], tool_definitions()[i].to_json());
  }
  EXPECT_NE(catalogue.find("korvane_inspect"), nullptr);
  EXPECT_EQ(catalogue.find("korvane_forget"), nullptr);

  // The six read-only tools run without the write lock, and so does the cross-agent tool,
  // which takes it around its receipt alone; every other tool writes.
  std::vector<std::string> readers;
  for (const ToolCatalogue::Row& row : catalogue.rows()) {
    if (!row.writes) readers.push_back(row.definition.name);
  }
  EXPECT_EQ(readers, (std::vector<std::string>{
                         "korvane_recall", "korvane_receipt", "korvane_status", "korvane_inspect",
                         "korvane_config", "korvane_crossagent", "korvane_restore"}));
}

TEST(ToolCatalogueRowsTest, SetHandlerRejectsNamesOutsideTheCatalogue) {
  TestEngine te;
  ToolCatalogue catalogue(*te.engine, false);
  EXPECT_THROW(catalogue.set_handler("korvane_forget", not_available_handler("x")), Error);
}

TEST(ToolResultTest, SuccessIsIndentedAndErrorsAreOneLineWithAsciiEscapes) {
  Json value{{"status", "ok"}, {"note", "caf\u00e9"}};
  EXPECT_EQ(json_result(value)[0]["text"],
            "{\n  \"status\": \"ok\",\n  \"note\": \"caf\\u00e9\"\n}");
  EXPECT_EQ(error_result("n\u00e4h")[0]["text"], "{\"error\": \"n\\u00e4h\"}");
  EXPECT_EQ(json_line_result(Json{{"error", "x"}, {"code", nullptr}})[0]["text"],
            "{\"error\": \"x\", \"code\": null}");
}

}  // namespace
}  // namespace korvane
