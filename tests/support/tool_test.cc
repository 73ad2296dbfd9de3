#include "support/tool_test.h"

#include "support/fast_keys.h"
#include "support/run_sync.h"
#include "tools/tool_runner.h"

namespace korvane::testing {

std::string tool_text(const ToolResult& result) {
  if (result.size() != 1 || !result[0].contains("text") || !result[0]["text"].is_string()) {
    ADD_FAILURE() << "not one text content: " << Json(result).dump();
    return {};
  }
  return result[0]["text"].get<std::string>();
}

Json tool_answer(const ToolResult& result) {
  const std::string text = tool_text(result);
  Json out;
  EXPECT_TRUE(py_loads(text, out)) << text;
  return out;
}

ToolTest::ToolTest(Settings settings, Clock* clock) : te_(std::move(settings), clock) {
  use_fast_key_derivation(*te_.engine);
  project_ = &te_.default_project();
}

Json ToolTest::call(const std::string& tool, const Json& arguments) {
  return call(*project_, tool, arguments);
}

Json ToolTest::call(Project& target, const std::string& tool, const Json& arguments) {
  return tool_answer(call_raw(target, tool, arguments));
}

ToolResult ToolTest::call_raw(Project& target, const std::string& tool, const Json& arguments) {
  return run_sync(te_.io, te_.engine->ext<ToolRunner>().call(target, tool, arguments));
}

Json ToolTest::call_handler(Handler handler, const Json& arguments) {
  return call_handler(handler, *project_, arguments);
}

Json ToolTest::call_handler(Handler handler, Project& target, const Json& arguments) {
  return tool_answer(run_sync(te_.io, handler(*te_.engine, target, arguments)));
}

}  // namespace korvane::testing
