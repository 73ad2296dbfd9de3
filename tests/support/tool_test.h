// The fixture of tests that run agent-facing tools: an engine on a temporary home with fast
// key derivation and its default project initialised, and call(), which runs a tool through
// the one tool-call path (ToolRunner) and answers the tool's JSON document. Tests that run a
// handler directly (to see what it throws, or with arguments the call path would refuse)
// read its answer with tool_answer(). Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/json_writer.h"
#include "support/temp_home.h"
#include "tools/catalogue.h"

namespace korvane::testing {

// The text of a tool result's one content; a test failure (and "") when it has none.
std::string tool_text(const ToolResult& result);
// The JSON document of a tool result's one content; a test failure (and null) when the
// text is not JSON.
Json tool_answer(const ToolResult& result);

class ToolTest : public ::testing::Test {
 protected:
  explicit ToolTest(Settings settings = test_settings(), Clock* clock = nullptr);

  Engine& engine() { return *te_.engine; }
  Project& project() { return *project_; }

  // Runs `tool` with `arguments` on the default project (or `target`) through the
  // ToolRunner and answers the parsed result.
  Json call(const std::string& tool, const Json& arguments);
  Json call(Project& target, const std::string& tool, const Json& arguments);
  // The same, answering the result as the tool gave it.
  ToolResult call_raw(Project& target, const std::string& tool, const Json& arguments);

  // Runs a tool's handler itself on the default project (or `target`), without the call
  // path: no argument check, no lock, and what it throws reaches the test. For arguments
  // the call path refuses before the handler sees them.
  using Handler = boost::asio::awaitable<ToolResult> (*)(Engine&, Project&, const Json&);
  Json call_handler(Handler handler, const Json& arguments);
  Json call_handler(Handler handler, Project& target, const Json& arguments);

  TestEngine te_;
  Project* project_ = nullptr;
};

}  // namespace korvane::testing
