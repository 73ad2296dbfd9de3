/*
 * Tests McpServer, a JSON-RPC 2.0 server that handles one line at a time, and serve_stdio, which
 * reads lines from one file descriptor and writes the answers to another. The fixture builds a
 * server with fixed tool handlers and runs handle_line to completion on its own io_context.
 * handle_line returns an optional answer, which is empty for notifications, responses and blank
 * lines. The stdio tests use pipes: input is usually written and closed before serving, so
 * serve_stdio runs to end of input, and then the output pipe is read back as lines. Tool calls are
 * accepted only after a successful initialize, and the stdio reader limits both line size and how
 * many calls run at once.
 */
#include "mcp/mcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// A server with small tools: "echo" answers its arguments, "sleep" waits its arguments'
// "ms" before answering, "fail" throws, "refuse" answers a failed result.
class McpServerTest : public ::testing::Test {
 protected:
  // The name and version given here appear in serverInfo of every initialize answer.
  McpServerTest() : server_("korvane-memory", "0.8.0") {
    // Only "echo" is listed, although the call handler also serves "sleep", "fail" and "refuse".
    server_.set_list_tools_handler([] {
      return Json::array({Json{{"name", "echo"}, {"description", "d"}, {"inputSchema", Json::object()}}});
    });
    // The handler is a coroutine; an exception it throws becomes an isError result whose text is
    // the exception message, as ToolsListAndCall shows.
    server_.set_call_tool_handler([](const std::string& name,
                                     const Json& arguments) -> asio::awaitable<ToolCallResult> {
      if (name == "fail") throw std::runtime_error("it broke");
      if (name == "refuse") {
        co_return ToolCallResult{{Json{{"type", "text"}, {"text", R"({"error": "no"})"}}}, true};
      }
      if (name == "sleep") {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // value("ms", 0) gives 0 when "ms" is missing, so "sleep" without it waits no time.
        timer.expires_after(std::chrono::milliseconds(arguments.value("ms", 0)));
        co_await timer.async_wait(asio::use_awaitable);
      }
      // The echo text is the name, a colon, then py_dumps of the arguments, which is spaced JSON
      // such as {"ms": 300}.
      co_return ToolCallResult{
          {Json{{"type", "text"}, {"text", name + ":" + py_dumps(arguments)}}}};
    });
  }
  static constexpr const char* kInitialize =
      R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  // ASSERT in a void helper returns only from the helper, but the failure is still recorded on the
  // test.
  void initialize() { ASSERT_TRUE(handle(kInitialize)); }
  std::optional<std::string> handle(const std::string& line) {
    return run_sync(io_, server_.handle_line(line));
  }

  asio::io_context io_;
  McpServer server_;
};

TEST_F(McpServerTest, FramingAndRequestErrors) {
  initialize();
  // 1,002 levels (the message, its params, 1,000 arrays): past the limit; 1,000 levels pass.
  const std::string too_deep = R"({"jsonrpc":"2.0","id":12,"method":"ping","params":{"a":)" +
                               std::string(1000, '[') + std::string(1000, ']') + "}}";
  const std::string deep_enough = R"({"jsonrpc":"2.0","id":13,"method":"ping","params":{"a":)" +
                                  std::string(998, '[') + std::string(998, ']') + "}}";
  // Brackets inside strings are text, not nesting.
  const std::string brackets_in_text =
      R"({"jsonrpc":"2.0","id":14,"method":"ping","params":{"a":")" + std::string(5000, '[') +
      R"(\"[["}})";
  // A NUL byte anywhere is a parse error, whether it follows a complete message or falls inside a
  // key.
  const std::string with_nul =
      std::string(R"({"jsonrpc":"2.0","id":15,"method":"ping"})") + '\0' + "garbage";
  const std::string nul_inside =
      std::string(R"({"jsonrpc":"2.0","id":16,"meth)") + '\0' + R"(od":"ping"})";
  struct Case {
    const char* line;
    const char* answer;  // nullptr: no answer at all
  };
  // Unparseable text gives -32700 with id null, and a parsed value that is not an object gives
  // -32600 with id null. An object with a wrong jsonrpc, a missing or non-string method, or params
  // that are not an object gives -32600 and keeps a string or number id; a null or object id
  // becomes null. Unknown methods give -32601, and bad tools/call or initialize params give
  // -32602.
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
      {too_deep.c_str(),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: nesting deeper than 1000 levels"}})"},
      {deep_enough.c_str(), R"({"jsonrpc":"2.0","id":13,"result":{}})"},
      {brackets_in_text.c_str(), R"({"jsonrpc":"2.0","id":14,"result":{}})"},
  };
  // These two run on their own because a line with an embedded NUL cannot be passed through the
  // const char* cases.
  for (const std::string& line : {with_nul, nul_inside}) {
    SCOPED_TRACE(line.size());
    EXPECT_EQ(handle(line),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<std::string> answer = handle(c.line);
    if (c.answer == nullptr) {
      // The streamed text is evaluated only when the expectation fails, that is, only when an
      // answer exists, so the dereference only happens with a value present.
      EXPECT_FALSE(answer.has_value()) << *answer;
    } else {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, c.answer);
    }
  }
}

// Each supported version is echoed back; an unknown one such as 1999-01-01 is answered with
// 2025-06-18.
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
  // Answering initialize does not set initialized(); only the notifications/initialized
  // notification does, and it gets no answer.
  EXPECT_FALSE(server_.initialized());
  EXPECT_FALSE(handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_TRUE(server_.initialized());
}

// The gate is the initialize request, not the notification: after initialize() alone, the call is
// served.
TEST_F(McpServerTest, ToolCallsWaitForInitialize) {
  // Refused before initialize (listing and pinging are harmless and allowed), served after.
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";
  EXPECT_EQ(
      handle(call),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Server not initialized: send initialize before tools/call"}})");
  EXPECT_TRUE(handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  // A failed initialize does not count.
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params"}})");
  // After the failed initialize the same call is still refused.
  EXPECT_NE(handle(call)->find("Server not initialized"), std::string::npos);
  initialize();
  EXPECT_EQ(
      handle(call),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"echo:{}"}],"isError":false}})");
}

TEST_F(McpServerTest, ToolsListAndCall) {
  initialize();
  EXPECT_EQ(
      *handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo","description":"d","inputSchema":{}}]}})");
  // Arguments reach the handler as sent; absent or null arguments become an empty object.
  EXPECT_EQ(
      *handle(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"q":"\u00e9","n":1}}})"),
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
      "\"echo:{\\\"q\\\": \\\"\\\\u00e9\\\", \\\"n\\\": 1}\"}],\"isError\":false}}");
  // Without "arguments" the handler gets an empty object, which shows as echo:{}.
  EXPECT_EQ(
      *handle(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo"}})"),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"echo:{}"}],"isError":false}})");
  // A throwing handler gives a normal result, not a JSON-RPC error, with isError true and the
  // message as text.
  EXPECT_EQ(
      *handle(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fail"}})"),
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"it broke"}],"isError":true}})");
  // A tool that answers a failure is a failed call, with its own text.
  EXPECT_EQ(
      *handle(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"refuse"}})"),
      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"error\": \"no\"}"}],"isError":true}})");
}

// Pipes standing in for standard input and output.
struct Pipes {
  // EXPECT is used because ASSERT cannot be used in a constructor.
  Pipes() {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
  }
  // Closes every end that is still open; ends closed earlier were set to -1, so none is closed
  // twice.
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void send(const std::string& text) {
    ASSERT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the write end lets the reader reach end of input once the data has been consumed.
  void close_input() {
    ::close(in[1]);
    in[1] = -1;
  }
  // Everything written so far (the writer side must be done).
  std::vector<std::string> lines() {
    ::close(out[1]);
    // This copy of the write end must be closed before read can return end of file; serve_stdio
    // must have finished writing by then.
    out[1] = -1;
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, n);
    std::vector<std::string> result;
    size_t start = 0;
    // Splits on line feeds; trailing text with no line feed is not returned, and the expectation
    // below flags it.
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
  pipes.send(std::string(kInitialize) + "\n");
  pipes.send(
      R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"sleep","arguments":{"ms":300}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\r\n"
      "garbage\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":1}}})");
  // All input is in the pipe before serving starts; the last line has no line feed and is still
  // handled at end of input.
  pipes.close_input();
  run_sync(io_, serve_stdio(server_, pipes.in[0], pipes.out[1]));
  EXPECT_TRUE(server_.initialized());

  std::vector<std::string> lines = pipes.lines();
  // Four answers are expected: initialize, a parse error for "garbage", id 2, and "slow"; the
  // notification ending in \r\n gets none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Json::parse(lines[0])["id"], "init");
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(Json::parse(lines[2])["id"], 2);
  // serve_stdio returned only after the slow request was answered: once it returns, nothing
  // runs the loop any more, so its answer is there only if it came before.
  EXPECT_EQ(Json::parse(lines[3])["id"], "slow");
  EXPECT_EQ(Json::parse(lines[3])["result"]["content"][0]["text"], "sleep:{\"ms\": 300}");
}

TEST_F(McpServerTest, StdioRefusesOversizedLinesWithoutKeepingThem) {
  Pipes pipes;
  // The limit is lowered for the test; the reader skips an oversized line up to its line
  // feed, answers it once, and serves the next line as usual. The input is written by a
  // thread: it is larger than a pipe holds.
  const size_t limit = 4096;
  std::string input = std::string(kInitialize) + "\n";
  input +=
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"x":")" +
      std::string(200000, 'a') + "\"}}}\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
           "\n";
  // Exactly at the limit is kept.
  std::string at_limit = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"p":")";
  // limit minus the prefix minus 3 leaves room for the closing quote and two braces, so the line
  // is exactly 4096 bytes.
  at_limit += std::string(limit - at_limit.size() - 3, 'b') + "\"}}";
  ASSERT_EQ(at_limit.size(), limit);
  input += at_limit + "\n";
  // An oversized last line without a line feed is answered too.
  input += std::string(limit + 1, ' ');
  // The input is over 200 KB, more than a pipe holds, so writing it on this thread would block
  // before serving started.
  std::thread writer([&] {
    pipes.send(input);
    pipes.close_input();
  });
  run_sync(io_, serve_stdio(server_, StdioOptions{.in_fd = pipes.in[0],
                                                  .out_fd = pipes.out[1],
                                                  .max_line_bytes = limit,
                                                  .max_in_flight = 2}));
  writer.join();
  std::vector<std::string> lines = pipes.lines();
  const std::string too_large =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Message too large: a line may hold at most 4096 bytes"}})";
  // Five answers: initialize, too-large for the echo line (id null, because the line is never
  // parsed), ping 2, ping 3, and too-large for the 4097 trailing spaces.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(oversized_line_answer(limit), too_large);
  EXPECT_EQ(lines[1], too_large);
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(lines[4], too_large);
}

TEST_F(McpServerTest, StdioHandlesAtMostTheBoundAtOnce) {
  Pipes pipes;
  // Six slow calls with room for two at a time: never more than two run together.
  int running = 0, most = 0;
  server_.set_call_tool_handler(
      [&](const std::string&, const Json&) -> asio::awaitable<ToolCallResult> {
        // running counts the handlers in progress, and most records the peak.
        most = std::max(most, ++running);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        --running;
        co_return ToolCallResult{};
      });
  pipes.send(std::string(kInitialize) + "\n");
  for (int i = 0; i < 6; ++i) {
    pipes.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
               R"(,"method":"tools/call","params":{"name":"x"}})"
               "\n");
  }
  pipes.close_input();
  run_sync(io_, serve_stdio(server_,
                            StdioOptions{
                                .in_fd = pipes.in[0], .out_fd = pipes.out[1], .max_in_flight = 2}));
  // Seven answers: the initialize plus six calls, so waiting for room dropped none of them.
  EXPECT_EQ(pipes.lines().size(), 7u);
  EXPECT_EQ(most, 2);
}

// answer_startup_failure answers without a server: garbage and notifications get nothing, other
// requests get -32603 with the failure message, and the answer to initialize ends the wait.
TEST(StartupFailureTest, TheClientsInitializeIsAnsweredWithTheFailure) {
  Pipes pipes;
  pipes.send("garbage\n");
  pipes.send(R"({"jsonrpc":"2.0","method":"notifications/x"})"
             "\n");
  pipes.send(R"({"jsonrpc":"2.0","id":0,"method":"ping"})"
             "\n");
  pipes.send(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})"
             "\n");
  // Input stays open: the answer to initialize ends the wait.
  answer_startup_failure("database is locked", pipes.in[0], pipes.out[1], 30.0);
  std::vector<std::string> lines = pipes.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"korvane-mcp could not start: database is locked"}})");
  // Only the id of the initialize answer is checked here.
  EXPECT_EQ(Json::parse(lines[1])["id"], "a");
}

// With the output's read end closed, writes cannot be delivered; the test finishes only if
// serve_stdio still returns at end of input.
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
