/*
 * Answers korvane_forget: it forgets the memory named by memory_id (empty when absent) and answers
 * its receipt, or a not-found error when forget_memory returns nothing.
 */
#include "annihilation/memory_forgetter.h"
#include "tools/memory_tools.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<ToolResult> handle_forget(Engine&, Project& project, const Json& arguments) {
  const std::string memory_id = tool_args::text(arguments, "memory_id", "");
  std::optional<ForgetResult> result = forget_memory(project, memory_id);
  if (!result) co_return error_result("Memory '" + memory_id + "' not found.");
  co_return json_result(result->to_json());
}

}  // namespace korvane
