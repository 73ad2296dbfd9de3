// The bridge's pieces: the request a call becomes, the answer text an envelope becomes, the
// discovery files, and forwarding through a fake HTTP client.
#include "mcp/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/errors.h"
#include "base/fs.h"
#include "foundation/project_identity.h"
#include "support/fake_http_client.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane::mcp {
namespace {

using korvane::testing::FakeHttpClient;
using korvane::testing::run_sync;
using korvane::testing::TempDir;

std::string header(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(BridgeRequestTest, EachToolBecomesItsDaemonRequest) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* method;
    const char* target;  // path and query
    const char* body;
  };
  const std::vector<Case> cases = {
      {"korvane_remember", {{"content", "caf\u00e9"}}, "POST", "/tools/remember",
       R"({"content": "caf\u00e9"})"},
      {"korvane_recall", {{"query", "q"}, {"max_results", 3}}, "POST", "/tools/recall",
       R"({"query": "q", "max_results": 3})"},
      {"korvane_status", {{"verbose", true}}, "GET", "/tools/status", ""},
      {"korvane_receipt", Json::object(), "GET", "/tools/receipt", ""},
      {"korvane_receipt", {{"receipt_id", ""}}, "GET", "/tools/receipt", ""},
      {"korvane_receipt", {{"receipt_id", "abc"}}, "GET", "/tools/receipt?id=abc", ""},
      // Agent text never shapes the request line: every reserved byte is encoded.
      {"korvane_receipt",
       {{"receipt_id", "a b&id=x/../../health HTTP/1.1\r\nX: y#"}},
       "GET",
       "/tools/receipt?id=a%20b%26id%3Dx%2F..%2F..%2Fhealth%20HTTP%2F1.1%0D%0AX%3A%20y%23",
       ""},
      {"korvane_receipt",
       {{"receipt_type", "store"}, {"limit", 5}},
       "GET",
       "/tools/receipt?receipt_type=store&limit=5",
       ""},
      {"korvane_config", {{"decay_rate", 0.5}}, "POST", "/tools/config", R"({"decay_rate": 0.5})"},
      {"korvane_restore", Json::object(), "POST", "/tools/restore", "{}"},
  };
  const std::string workspace = "/home/dev/project";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    auto request = bridge_request(c.tool, c.arguments, 19741, workspace);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->url, std::string("http://127.0.0.1:19741") + c.target);
    EXPECT_EQ(request->body, c.body);
    EXPECT_EQ(request->timeout_seconds, FORWARD_TIMEOUT_SECONDS);
    EXPECT_EQ(header(*request, "Content-Type"), "application/json");
    EXPECT_EQ(header(*request, "X-Client-Type"), "vscode");
    EXPECT_EQ(header(*request, "X-Workspace-Path"), workspace);
    EXPECT_EQ(header(*request, "X-Project-Hash"), project_hash_of(workspace));
    EXPECT_EQ(header(*request, "Authorization"), "<absent>");
  }
  EXPECT_FALSE(bridge_request("korvane_forget", Json::object(), 19741, workspace));
  // A workspace that would break the header block is not sent at all.
  auto request = bridge_request("korvane_status", Json::object(), 1, "/tmp/a\r\nX-Evil: 1");
  ASSERT_TRUE(request);
  EXPECT_EQ(header(*request, "X-Workspace-Path"), "<absent>");
  EXPECT_EQ(header(*request, "X-Project-Hash"), "<absent>");
}

TEST(BridgeAnswerTest, EnvelopesBecomeTheToolText) {
  struct Case {
    long status;
    const char* body;
    const char* text;
  };
  const std::vector<Case> cases = {
      {200, R"({"success": true, "data": {"stored": true, "note": "caf\u00e9"}})",
       "{\n  \"stored\": true,\n  \"note\": \"caf\\u00e9\"\n}"},
      {200, R"({"success": true, "data": [1, {"a": 2}]})",
       "[\n  1,\n  {\n    \"a\": 2\n  }\n]"},
      {200, R"({"success": true, "data": "plain words"})", "plain words"},
      {200, R"({"success": true, "data": 2.5})", "2.5"},
      {200, R"({"success": true, "data": null})", "None"},
      {200, R"({"success": true, "data": false})", "False"},
      {200, R"({"success": false, "error": "quota \"exceeded\"", "code": "E42"})",
       R"({"error": "quota \"exceeded\"", "code": "E42"})"},
      {200, R"({"success": false})", R"({"error": "Unknown daemon error", "code": null})"},
      // The access layer's refusal carries only "detail".
      {401, R"({"detail": "Invalid or missing token"})",
       R"({"error": "Unknown daemon error", "code": null})"},
      {503, R"({"success": false, "error": "not ready", "code": "NOT_READY"})",
       R"({"error": "not ready", "code": "NOT_READY"})"},
      {500, "Internal Server Error", R"({"error": "HTTP 500", "code": null})"},
      {200, "[1, 2]", R"({"error": "Unknown daemon error", "code": null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(bridge_answer_text(c.status, c.body), c.text);
  }
  // A success answer that is not JSON fails the call.
  EXPECT_THROW(bridge_answer_text(200, "<html>"), Error);
  EXPECT_EQ(unreachable_text(),
            R"({"error": "Daemon unreachable", "hint": "KORVANE Daemon is not running. )"
            R"(Tools will fall back to local mode."})");
}

TEST(BridgeDiscoveryTest, ConfigComesFromTheEnvironmentGiven) {
  BridgeConfig set = BridgeConfig::from_environment(korvane::MapEnvironment(
      {{"HOME", "/home/dev"}, {"KORVANE_PROJECT_CWD", "/home/dev/project"}}));
  EXPECT_EQ(set.home, std::filesystem::path("/home/dev/.korvane"));
  EXPECT_EQ(set.workspace, "/home/dev/project");
  BridgeConfig empty = BridgeConfig::from_environment(
      korvane::MapEnvironment({{"HOME", ""}, {"KORVANE_PROJECT_CWD", ""}}));
  EXPECT_EQ(empty.home, std::filesystem::path("/tmp/.korvane"));
  EXPECT_EQ(empty.workspace, current_working_directory());
}

TEST(BridgeDiscoveryTest, PortAndTokenFiles) {
  TempDir home;
  EXPECT_FALSE(read_daemon_port(home.path()));
  EXPECT_FALSE(read_daemon_token(home.path()));
  struct PortCase {
    const char* text;
    std::optional<int> port;
  };
  for (const PortCase& c : std::vector<PortCase>{{" 19741\n", 19741},
                                                 {"80", 80},
                                                 {"", std::nullopt},
                                                 {"abc", std::nullopt},
                                                 {"19741x", std::nullopt},
                                                 {"-1", std::nullopt},
                                                 {"70000", std::nullopt},
                                                 {"0", std::nullopt}}) {
    write_file(home.path() / "daemon_port", c.text);
    EXPECT_EQ(read_daemon_port(home.path()), c.port) << c.text;
  }
  struct TokenCase {
    const char* text;
    std::optional<std::string> token;
  };
  for (const TokenCase& c : std::vector<TokenCase>{{"  abc123 \n", "abc123"},
                                                   {"\n", std::nullopt},
                                                   {"ab\ncd", std::nullopt}}) {
    write_file(home.path() / "daemon_token", c.text);
    EXPECT_EQ(read_daemon_token(home.path()), c.token) << c.text;
  }
}

class BridgeForwardTest : public ::testing::Test {
 protected:
  BridgeForwardTest() {
    auto http = std::make_unique<FakeHttpClient>();
    http_ = http.get();
    bridge_ = std::make_unique<Bridge>(BridgeConfig{home_.path(), "/home/dev/project"},
                                       std::move(http), 2);
  }
  std::string forward(const std::string& tool, const Json& arguments = Json::object()) {
    ToolResult result = run_sync(io_, bridge_->forward(tool, arguments));
    EXPECT_EQ(result.size(), 1u);
    return result.at(0).at("text").get<std::string>();
  }

  TempDir home_;
  boost::asio::io_context io_;
  FakeHttpClient* http_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeForwardTest, DiscoveryFilesAreReadPerCall) {
  // No port and no token: no request at all.
  EXPECT_EQ(forward("korvane_status"), unreachable_text());
  write_file(home_.path() / "daemon_port", "4100");
  EXPECT_EQ(forward("korvane_status"), unreachable_text());
  EXPECT_TRUE(http_->requests().empty());

  write_file(home_.path() / "daemon_token", "tok-1\n");
  http_->set_response({200, R"({"success": true, "data": {"ok": 1}})", ""});
  EXPECT_EQ(forward("korvane_status"), "{\n  \"ok\": 1\n}");
  // A restarted daemon (new port, new token) is used at the next call.
  write_file(home_.path() / "daemon_port", "4200");
  write_file(home_.path() / "daemon_token", "tok-2");
  forward("korvane_remember", Json{{"content", "x"}});
  auto requests = http_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "http://127.0.0.1:4100/tools/status");
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].url, "http://127.0.0.1:4200/tools/remember");
  EXPECT_EQ(header(requests[1], "Authorization"), "Bearer tok-2");

  // Deleting the port file: the next call answers unreachable without traffic.
  std::filesystem::remove(home_.path() / "daemon_port");
  EXPECT_EQ(forward("korvane_status"), unreachable_text());
  EXPECT_EQ(http_->requests().size(), 2u);
}

TEST_F(BridgeForwardTest, TransportFailuresAndUnknownTools) {
  write_file(home_.path() / "daemon_port", "4100");
  write_file(home_.path() / "daemon_token", "tok");
  EXPECT_EQ(forward("korvane_forget"), R"({"error": "Unknown tool: korvane_forget"})");
  EXPECT_TRUE(http_->requests().empty());

  http_->set_response({0, "", "Couldn't connect to server"});
  EXPECT_EQ(forward("korvane_recall", Json{{"query", "q"}}), unreachable_text());
  // A time-out while waiting for the answer fails the call instead.
  http_->set_response({0, "", "Timeout was reached"});
  EXPECT_THROW(run_sync(io_, bridge_->forward("korvane_recall", Json::object())), Error);
}

TEST(BridgeProbeTest, HealthWithoutTokenDecidesTheMode) {
  TempDir home;
  FakeHttpClient http;
  EXPECT_FALSE(daemon_alive(http, home.path()));  // no port file: no request
  EXPECT_TRUE(http.requests().empty());
  write_file(home.path() / "daemon_port", "4300");
  write_file(home.path() / "daemon_token", "secret");
  for (const auto& [response, alive] :
       std::vector<std::pair<HttpResponse, bool>>{{{200, "{}", ""}, true},
                                                  {{503, "{}", ""}, false},
                                                  {{0, "", "Couldn't connect"}, false}}) {
    http.set_response(response);
    EXPECT_EQ(daemon_alive(http, home.path()), alive) << response.status;
  }
  auto requests = http.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].url, "http://127.0.0.1:4300/health");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].timeout_seconds, HEALTH_TIMEOUT_SECONDS);
  EXPECT_EQ(header(requests[0], "Authorization"), "<absent>");
}

}  // namespace
}  // namespace korvane::mcp
