// One MCP session with korvane-mcp (a local server, or a bridge when a daemon runs) as an
// agent's client holds it: initialized first, each tool answer read as JSON.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "integration/mcp/mcp_process.h"

namespace korvane::testing {

class McpSession {
 public:
  explicit McpSession(const std::filesystem::path& root) : process_(server_env(root)) {
    auto init = process_.request(
        Json{{"jsonrpc", "2.0"},
             {"id", 0},
             {"method", "initialize"},
             {"params",
              {{"protocolVersion", "2025-06-18"},
               {"capabilities", Json::object()},
               {"clientInfo", {{"name", "session-test"}, {"version", "1"}}}}}});
    EXPECT_TRUE(init && init->contains("result")) << process_.err;
    process_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                  "\n");
  }
  ~McpSession() {
    process_.close_stdin();
    process_.finish(std::chrono::seconds(20));
  }
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // The tool's answer as JSON (its single text parsed); null when there is none.
  Json call(const std::string& tool, const Json& arguments, bool* is_error = nullptr) {
    Json result = process_.call_tool(++id_, tool, arguments);
    if (is_error) *is_error = result.value("isError", false);
    if (!result.contains("content") || result["content"].empty()) return Json();
    const std::string text = result["content"][0].value("text", "");
    last_size = text.size();
    return Json::parse(text, nullptr, false);
  }
  size_t last_size = 0;  // characters of the last answer's text

 private:
  ServerProcess process_;
  int id_ = 0;
};

}  // namespace korvane::testing
