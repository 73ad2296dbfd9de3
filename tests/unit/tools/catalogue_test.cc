/*
 * Checks the tool catalogue from several sides: the sixteen definitions from tool_definitions() in
 * their fixed order, their records against a golden file, the shape of every input schema, which
 * ToolCatalogue rows take the write lock, and how results are turned into text. ToolCatalogue is
 * built on a TestEngine and gives the same records through list_tools, find, rows and set_handler.
 * The result helpers json_result, error_result and json_line_result are checked for indentation
 * and ASCII escaping.
 */
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::TestEngine;

TEST(ToolDefinitionsTest, SixteenToolsInRegistrationOrder) {
  std::vector<std::string> names;
  for (const ToolDefinition& d : tool_definitions()) names.push_back(d.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "korvane_remember", "korvane_recall", "korvane_receipt", "korvane_status",
                "korvane_annihilate", "korvane_prime", "korvane_inspect", "korvane_config",
                "korvane_backup", "korvane_enterprise", "korvane_crossagent", "korvane_inherit",
                "korvane_snapshot", "korvane_restore", "korvane_forget", "korvane_list"}));
}

// Whole records as json.dumps writes them (non-ASCII escaped), taken from the catalogue text.
// Every definition, byte for byte, against the golden file the MCP client tests read too:
// what agents see changes only with that file.
TEST(ToolDefinitionsTest, RecordsMatchTheGoldenFileByteForByte) {
  // The path is built from KORVANE_SOURCE_DIR, so the test works from any working directory.
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/tools.golden.json");
  std::stringstream text;
  text << in.rdbuf();
  Json golden;
  ASSERT_TRUE(py_loads(text.str(), golden)) << "tests/e2e/tools.golden.json";
  ASSERT_EQ(golden.size(), tool_definitions().size());
  for (size_t i = 0; i < golden.size(); ++i) {
    SCOPED_TRACE(tool_definitions()[i].name);
    // Both sides go through py_dumps, so key order, separators and escaping must all match, not
    // just the Json values.
    EXPECT_EQ(py_dumps(tool_definitions()[i].to_json()), py_dumps(golden[i]));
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
      {"korvane_forget", {"memory_id"}},
  };
  for (const ToolDefinition& d : tool_definitions()) {
    SCOPED_TRACE(d.name);
    const Json& schema = d.input_schema;
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_TRUE(schema.at("properties").is_object());
    auto it = required.find(d.name);
    if (it == required.end()) {
      // A schema without required has exactly the two keys type and properties.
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
  // list_tools must give each record in the same order as tool_definitions().
  ToolCatalogue catalogue(*te.engine, false);
  Json tools = catalogue.list_tools();
  ASSERT_EQ(tools.size(), 16u);
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i], tool_definitions()[i].to_json());
  }
  // find returns nullptr for a name outside the catalogue.
  EXPECT_NE(catalogue.find("korvane_inspect"), nullptr);
  EXPECT_EQ(catalogue.find("korvane_teleport"), nullptr);

  // The seven read-only tools run without the write lock, and so does the cross-agent tool,
  // which takes it around its receipt alone; every other tool writes.
  std::vector<std::string> readers;
  for (const ToolCatalogue::Row& row : catalogue.rows()) {
    // A row whose writes is false runs without the write lock.
    if (!row.writes) readers.push_back(row.definition.name);
  }
  EXPECT_EQ(readers, (std::vector<std::string>{
                         "korvane_recall", "korvane_receipt", "korvane_status", "korvane_inspect",
                         "korvane_config", "korvane_crossagent", "korvane_restore",
                         "korvane_list"}));
}

TEST(ToolCatalogueRowsTest, SetHandlerRejectsNamesOutsideTheCatalogue) {
  TestEngine te;
  ToolCatalogue catalogue(*te.engine, false);
  // set_handler throws Error for an unknown name, so no handler can be attached to a tool the
  // catalogue does not list.
  EXPECT_THROW(catalogue.set_handler("korvane_teleport", not_available_handler("x")), Error);
}

TEST(ToolResultTest, SuccessIsIndentedAndErrorsAreOneLineWithAsciiEscapes) {
  Json value{{"status", "ok"}, {"note", "caf\u00e9"}};
  EXPECT_EQ(json_result(value)[0]["text"],
            "{\n  \"status\": \"ok\",\n  \"note\": \"caf\\u00e9\"\n}");
  // Error text stays on one line, with ", " and ": " separators and the same ASCII escaping.
  EXPECT_EQ(error_result("n\u00e4h")[0]["text"], "{\"error\": \"n\\u00e4h\"}");
  // json_line_result keeps the key order as written and writes null for a null value.
  EXPECT_EQ(json_line_result(Json{{"error", "x"}, {"code", nullptr}})[0]["text"],
            "{\"error\": \"x\", \"code\": null}");
}

}  // namespace
}  // namespace korvane
