#include "mcp/mcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "mcp/stdio_transport.h"
#include "support/run_sync.h"

namespace korvane::mcp {
namespace {

namespace asio = boost::asio;
using testing::run_sync;

// A server with two small tools: "echo" answers its arguments, "sleep" waits its
// arguments' "ms" before answering, "fail" throws.
class McpServerTest : public ::testing::Test {
 protected:
  McpServerTest() : server_("korvane-memory", "0.8.0") {
    server_.set_list_tools_handler([] {
      return Json::array({Json{{"name", "echo"}, {"description", "d"}, {"inputSchema", Json::object()}}});
    });
    server_.set_call_tool_handler(
        [](const std::string& name, const Json& arguments) -> asio::awaitable<std::vector<Json>> {
          if (name == "fail") throw std::runtime_error("it broke");
          if (name == "sleep") {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(arguments.value("ms", 0)));
            co_await timer.async_wait(asio::use_awaitable);
          }
          co_return std::vector<Json>{
              Json{{"type", "text"}, {"text", name + ":" + py_dumps(arguments)}}};
        });
  }
  std::optional<std::string> handle(const std::string& line) {
    return run_sync(io_, server_.handle_line(line));
  }

  asio::io_context io_;
  McpServer server_;
};

TEST_F(McpServerTest, FramingAndRequestErrors) {
  struct Case {
    const char* line;
    const char* answer;  // nullptr: no answer at all
  };
  const Case cases[] = {
      {"not json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":5})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":"x"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":5})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x","result":{}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params"}})"},
      // Notifications, well-formed or of unknown methods, and responses are never answered.
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", nullptr},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"tools/call"})", nullptr},
      {R"({"jsonrpc":"2.0","id":11,"result":{}})", nullptr},
      {"", nullptr},
      {"  \r", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<std::string> answer = handle(c.line);
    if (c.answer == nullptr) {
      EXPECT_FALSE(answer.has_value()) << *answer;
    } else {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, c.answer);
    }
  }
}

TEST_F(McpServerTest, InitializeAgreesOnAVersionAndNamesTheServer) {
  struct Case {
    const char* requested;
    const char* agreed;
  };
  const Case cases[] = {
      {"2024-11-05", "2024-11-05"},
      {"2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18"},
      {"1999-01-01", "2025-06-18"},
  };
  for (const Case& c : cases) {
    Json request{{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "initialize"},
                 {"params",
                  {{"protocolVersion", c.requested},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
    std::optional<std::string> answer = handle(request.dump());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") +
                           c.agreed +
                           R"(","capabilities":{"tools":{"listChanged":false}},)"
                           R"("serverInfo":{"name":"korvane-memory","version":"0.8.0"}}})");
  }
  EXPECT_FALSE(server_.initialized());
  EXPECT_FALSE(handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_TRUE(server_.initialized());
}

TEST_F(McpServerTest, ToolsListAndCall) {
  EXPECT_EQ(
      *handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo","description":"d","inputSchema":{}}]}})");
  // Arguments reach the handler as sent; absent or null arguments become an empty object.
  EXPECT_EQ(
      *handle(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"q":"\u00e9","n":1}}})"),
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
      "\"echo:{\\\"q\\\": \\\"\\\\u00e9\\\", \\\"n\\\": 1}\"}],\"isError\":false}}");
  EXPECT_EQ(
      *handle(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo"}})"),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"echo:{}"}],"isError":false}})");
  EXPECT_EQ(
      *handle(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fail"}})"),
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"it broke"}],"isError":true}})");
}

// Pipes standing in for standard input and output.
struct Pipes {
  Pipes() {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
  }
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void send(const std::string& text) {
    ASSERT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    ::close(in[1]);
    in[1] = -1;
  }
  // Everything written so far (the writer side must be done).
  std::vector<std::string> lines() {
    ::close(out[1]);
    out[1] = -1;
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, n);
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      result.push_back(all.substr(start, nl - start));
    }
    EXPECT_EQ(start, all.size()) << "output must end with a line feed";
    return result;
  }
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
};

TEST_F(McpServerTest, StdioServesConcurrentlyAndEndsAtEndOfInput) {
  Pipes pipes;
  // The slow call comes first and is answered last; the last line has no line feed.
  pipes.send(
      R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"sleep","arguments":{"ms":300}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\r\n"
      "garbage\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":1}}})");
  pipes.close_input();
  auto started = std::chrono::steady_clock::now();
  run_sync(io_, serve_stdio(server_, pipes.in[0], pipes.out[1]));
  // serve_stdio returned only after the slow request was answered.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_TRUE(server_.initialized());

  std::vector<std::string> lines = pipes.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(Json::parse(lines[1])["id"], 2);
  EXPECT_EQ(Json::parse(lines[2])["id"], "slow");
  EXPECT_EQ(Json::parse(lines[2])["result"]["content"][0]["text"], "sleep:{\"ms\": 300}");
}

TEST_F(McpServerTest, StdioWithClosedOutputStillEndsAtEndOfInput) {
  Pipes pipes;
  ::close(pipes.out[0]);
  pipes.out[0] = -1;
  pipes.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
             "\n");
  pipes.close_input();
  run_sync(io_, serve_stdio(server_, pipes.in[0], pipes.out[1]));
}

}  // namespace
}  // namespace korvane::mcp
