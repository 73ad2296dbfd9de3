/*
 * Checks that unwrap_tool_result parses the first text item's text as JSON when it parses.
 * Otherwise it wraps the text as {"result": text}, and a result with no text item gives {"result":
 * null}.
 */
#include "daemon/dispatcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::daemon {
namespace {

TEST(UnwrapToolResult, FirstTextParsedOrWrapped) {
  struct Case {
    ToolResult result;
    Json expected;
  };
  const std::vector<Case> cases = {
      {text_result("{\n  \"stored\": true,\n  \"id\": \"m1\"\n}"),
       Json{{"stored", true}, {"id", "m1"}}},
      {text_result("[1, 2]"), Json::array({1, 2})},
      {text_result("42"), Json(42)},
      {text_result("not json"), Json{{"result", "not json"}}},
      {text_result(""), Json{{"result", ""}}},
      {{}, Json{{"result", nullptr}}},
      {{Json{{"type", "image"}}}, Json{{"result", nullptr}}},
      {{Json{{"type", "text"}, {"text", "{\"a\": 1}"}}, Json{{"type", "text"}, {"text", "2"}}},
       Json{{"a", 1}}},
  };
  for (const Case& c : cases) {
    // Streaming the expected value names the failing case, since the loop gives no index.
    EXPECT_EQ(unwrap_tool_result(c.result), c.expected) << c.expected.dump();
  }
}

}  // namespace
}  // namespace korvane::daemon
