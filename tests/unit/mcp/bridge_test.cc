// The bridge's pieces: the request a call becomes, the answer text an envelope becomes, the
// discovery files, and forwarding through a fake HTTP client.
#include "mcp/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/daemon_proof.h"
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

// Returns the value of the first header whose name matches exactly, case included; the "<absent>"
// text lets assertions tell a missing header from one set to an empty value.
std::string header(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before any
// reader looks; trunc makes each write replace the whole previous content.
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
      {"korvane_remember",
       {{"content", "caf\u00e9"}},
       "POST",
       "/tools/remember",
       R"({"content": "caf\u00e9"})"},
      {"korvane_recall",
       {{"query", "q"}, {"max_results", 3}},
       "POST",
       "/tools/recall",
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
      {"korvane_forget", {{"memory_id", "m"}}, "POST", "/tools/forget", R"({"memory_id": "m"})"},
      {"korvane_list", {{"limit", 5}}, "POST", "/tools/list", R"({"limit": 5})"},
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
    // bridge_request never sets Authorization; the bearer token seen in the forwarding tests below
    // is added later, on the forward path, once the port has proved the token.
    EXPECT_EQ(header(*request, "Authorization"), "<absent>");
  }
  // An unknown tool name gives an empty result instead of a request.
  EXPECT_FALSE(bridge_request("korvane_teleport", Json::object(), 19741, workspace));
  // A workspace that would break the header block is not sent at all.
  auto request = bridge_request("korvane_status", Json::object(), 1, "/tmp/a\r\nX-Evil: 1");
  ASSERT_TRUE(request);
  EXPECT_EQ(header(*request, "X-Workspace-Path"), "<absent>");
  EXPECT_EQ(header(*request, "X-Project-Hash"), "<absent>");
}

// Each case passes a status and a raw body to bridge_answer and checks the single text item and
// the is_error flag.
TEST(BridgeAnswerTest, EnvelopesBecomeTheToolText) {
  struct Case {
    long status;
    const char* body;
    const char* text;
    bool failed;
  };
  // For success envelopes, "data" is rendered as follows: objects and arrays as JSON indented by
  // two spaces with non-ASCII escaped, strings as they are, numbers as written, and null or false
  // as "None" or "False". For failures, a "data" object is shown indented; otherwise a compact
  // error/code object is built, with "Unknown daemon error" and a null code when nothing is given.
  // A body with only "detail" gets a message naming the status plus ": detail"; a body that is not
  // JSON or has no detail gets the status message alone; a 200 array is not an envelope.
  const std::vector<Case> cases = {
      {200, R"({"success": true, "data": {"stored": true, "note": "caf\u00e9"}})",
       "{\n  \"stored\": true,\n  \"note\": \"caf\\u00e9\"\n}", false},
      {200, R"({"success": true, "data": [1, {"a": 2}]})", "[\n  1,\n  {\n    \"a\": 2\n  }\n]",
       false},
      {200, R"({"success": true, "data": "plain words"})", "plain words", false},
      {200, R"({"success": true, "data": 2.5})", "2.5", false},
      {200, R"({"success": true, "data": null})", "None", false},
      {200, R"({"success": true, "data": false})", "False", false},
      // A tool that failed: its own error answer, marked failed.
      {200, R"({"success": false, "data": {"error": "Content is required"}})",
       "{\n  \"error\": \"Content is required\"\n}", true},
      {200, R"({"success": false, "error": "quota \"exceeded\"", "code": "E42"})",
       R"({"error": "quota \"exceeded\"", "code": "E42"})", true},
      {200, R"({"success": false})", R"({"error": "Unknown daemon error", "code": null})", true},
      // Refusals carry only "detail": named by their status, with the detail.
      {401, R"({"detail": "Invalid token \u2014 daemon may have restarted"})",
       "{\"error\": \"Daemon refused the token (HTTP 401): Invalid token \\u2014 daemon may have "
       "restarted\", \"code\": null}",
       true},
      {413, R"({"detail": "Request body too large"})",
       R"j({"error": "Request too large for the daemon (HTTP 413): Request body too large", "code": null})j",
       true},
      {403, R"({"detail": "Master token required"})",
       R"j({"error": "Daemon refused access (HTTP 403): Master token required", "code": null})j",
       true},
      {503, R"({"success": false, "error": "not ready", "code": "NOT_READY"})",
       R"({"error": "not ready", "code": "NOT_READY"})", true},
      {500, "Internal Server Error", R"j({"error": "Daemon failed (HTTP 500)", "code": null})j",
       true},
      {429, "{}", R"j({"error": "Daemon refused the call (HTTP 429)", "code": null})j", true},
      {200, "[1, 2]", R"({"error": "Unknown daemon error", "code": null})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    ToolCallResult result = bridge_answer(c.status, c.body);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0]["type"], "text");
    EXPECT_EQ(result.content[0]["text"], c.text);
    EXPECT_EQ(result.is_error, c.failed);
  }
  // A success answer that is not JSON fails the call.
  EXPECT_THROW(bridge_answer(200, "<html>"), Error);
  // Nothing promises a fall-back that did not happen.
  EXPECT_EQ(unreachable_text().find("fall back"), std::string::npos);
}

// from_environment reads only the environment object it is given: HOME becomes HOME/.korvane, and
// KORVANE_PROJECT_CWD is taken as the workspace unchanged.
TEST(BridgeDiscoveryTest, ConfigComesFromTheEnvironmentGiven) {
  BridgeConfig set = BridgeConfig::from_environment(korvane::MapEnvironment(
      {{"HOME", "/home/dev"}, {"KORVANE_PROJECT_CWD", "/home/dev/project"}}));
  EXPECT_EQ(set.home, std::filesystem::path("/home/dev/.korvane"));
  EXPECT_EQ(set.workspace, "/home/dev/project");
  // Without HOME the account's home directory is used, never a shared place.
  for (const auto& env : {korvane::MapEnvironment({{"HOME", ""}, {"KORVANE_PROJECT_CWD", ""}}),
                          korvane::MapEnvironment()}) {
    // An empty variable is treated like a missing one: both fall back to
    // korvane_home_from_account() and current_working_directory().
    BridgeConfig empty = BridgeConfig::from_environment(env);
    EXPECT_EQ(empty.home, korvane_home_from_account());
    EXPECT_EQ(empty.workspace, current_working_directory());
  }
}

// Each reader is checked against files in a fresh temporary directory; a missing file gives no
// value, and so does a file that cannot be parsed.
TEST(BridgeDiscoveryTest, PortAndTokenFiles) {
  TempDir home;
  EXPECT_FALSE(read_daemon_port(home.path()));
  EXPECT_FALSE(read_daemon_token(home.path()));
  struct PortCase {
    const char* text;
    std::optional<int> port;
  };
  // Surrounding whitespace is trimmed (" 19741\n" gives 19741), but trailing text, a sign, zero
  // and 70000 are all rejected instead of being clipped or partly read.
  for (const PortCase& c : std::vector<PortCase>{{" 19741\n", 19741},
                                                 {"80", 80},
                                                 {"", std::nullopt},
                                                 {"abc", std::nullopt},
                                                 {"19741x", std::nullopt},
                                                 {"-1", std::nullopt},
                                                 {"70000", std::nullopt},
                                                 {"0", std::nullopt}}) {
    // Every case overwrites the same file, so the reader sees only that case's text.
    write_file(home.path() / "daemon_port", c.text);
    EXPECT_EQ(read_daemon_port(home.path()), c.port) << c.text;
  }
  struct TokenCase {
    const char* text;
    std::optional<std::string> token;
  };
  // The token is trimmed at both ends; a token that is empty after trimming, or that holds an
  // inner line feed, gives no value, so no token can carry a line break into a header.
  for (const TokenCase& c : std::vector<TokenCase>{{"  abc123 \n", "abc123"},
                                                   {"\n", std::nullopt},
                                                   {"ab\ncd", std::nullopt}}) {
    write_file(home.path() / "daemon_token", c.text);
    EXPECT_EQ(read_daemon_token(home.path()), c.token) << c.text;
  }
}

// The fixture owns a Bridge over a FakeHttpClient; the raw pointer http_ is taken before the
// unique_ptr moves into the Bridge, so tests can script answers and inspect what the Bridge sent.
class BridgeForwardTest : public ::testing::Test {
 protected:
  BridgeForwardTest() {
    auto http = std::make_unique<FakeHttpClient>();
    http_ = http.get();
    bridge_ = std::make_unique<Bridge>(BridgeConfig{home_.path(), "/home/dev/project"},
                                       std::move(http), 2);
  }
  // Runs one forward call to completion on io_, stores is_error in last_failed_ for the caller to
  // check, and returns the text of the single content item; at() throws if the content is empty,
  // after the size expectation has already reported it.
  std::string forward(const std::string& tool, const Json& arguments = Json::object()) {
    ToolCallResult result = run_sync(io_, bridge_->forward(tool, arguments));
    EXPECT_EQ(result.content.size(), 1u);
    last_failed_ = result.is_error;
    return result.content.at(0).at("text").get<std::string>();
  }
  // The fake answers as the daemon holding `token` would: the challenge with the proof,
  // every other request with `answer`.
  void daemon_with_token(const std::string& token, HttpResponse answer) {
    // The handler captures by value, so it stays valid after this function returns and keeps
    // answering later calls.
    http_->answer([token, answer](const HttpRequest& r) {
      const std::string marker = "/health/challenge?nonce=";
      // A challenge is recognised by its URL; the nonce is everything after the marker, and the
      // proof is computed with daemon_token_proof over this token and that nonce, so a bridge
      // holding a different token rejects it.
      if (auto at = r.url.find(marker); at != std::string::npos) {
        const std::string nonce = r.url.substr(at + marker.size());
        return HttpResponse{200,
                            py_dumps(Json{{"success", true},
                                          {"data", {{"proof", daemon_token_proof(token, nonce)}}}}),
                            ""};
      }
      return answer;
    });
  }
  // The requests other than challenges.
  std::vector<HttpRequest> tool_requests() {
    // Leaves out challenges, so counts and indices refer to tool calls only, even though each
    // forward that reaches the network sends a challenge first.
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : http_->requests()) {
      if (r.url.find("/health/challenge") == std::string::npos) out.push_back(r);
    }
    return out;
  }
  bool last_failed_ = false;

  // Teardown runs in reverse order, so bridge_ and the fake it owns are destroyed before io_ and
  // the temporary home.
  TempDir home_;
  boost::asio::io_context io_;
  FakeHttpClient* http_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
};

// The port and token files are read from home_ on every forward, not at construction, so a
// restarted daemon is picked up without a new Bridge.
TEST_F(BridgeForwardTest, DiscoveryFilesAreReadPerCall) {
  // No port and no token: no request at all.
  EXPECT_EQ(forward("korvane_status"), unreachable_text());
  EXPECT_TRUE(last_failed_);
  write_file(home_.path() / "daemon_port", "4100");
  // With a port but no token, nothing is sent, not even a challenge.
  EXPECT_EQ(forward("korvane_status"), unreachable_text());
  EXPECT_TRUE(http_->requests().empty());

  write_file(home_.path() / "daemon_token", "tok-1\n");
  daemon_with_token("tok-1", {200, R"({"success": true, "data": {"ok": 1}})", ""});
  EXPECT_EQ(forward("korvane_status"), "{\n  \"ok\": 1\n}");
  EXPECT_FALSE(last_failed_);
  // A restarted daemon (new port, new token) is used at the next call.
  write_file(home_.path() / "daemon_port", "4200");
  write_file(home_.path() / "daemon_token", "tok-2");
  daemon_with_token("tok-2", {200, R"({"success": true, "data": {"ok": 2}})", ""});
  // The daemon answered the second call on its new port with its new token: the first tool request
  // went to 4100 with tok-1, the second to 4200 with tok-2.
  forward("korvane_remember", Json{{"content", "x"}});
  auto requests = tool_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "http://127.0.0.1:4100/tools/status");
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].url, "http://127.0.0.1:4200/tools/remember");
  EXPECT_EQ(header(requests[1], "Authorization"), "Bearer tok-2");

  // Deleting the port file: the next call answers unreachable without traffic.
  const size_t before = http_->requests().size();
  // Removing the port file after successful calls stops traffic again; the request count is
  // compared before and after.
  std::filesystem::remove(home_.path() / "daemon_port");
  EXPECT_EQ(forward("korvane_status"), unreachable_text());
  EXPECT_EQ(http_->requests().size(), before);
}

// Every case answers the challenge badly; the call must fail as unreachable, and the fake must
// have seen only challenges, never the tool request carrying the token and the content.
TEST_F(BridgeForwardTest, ThePortMustProveTheTokenBeforeAnythingIsSent) {
  write_file(home_.path() / "daemon_port", "4100");
  write_file(home_.path() / "daemon_token", "tok");
  struct Case {
    const char* what;
    HttpResponse challenge;
  };
  // The cases are a 200 without a proof, a proof computed for "other", a 404 refusal, and status 0
  // with a connection error; all four are handled the same way.
  const std::vector<Case> cases = {
      {"any 200", {200, "{}", ""}},
      {"a proof under another token", {200, "", ""}},
      {"a refusal", {404, R"({"detail": "Not Found"})", ""}},
      {"no connection", {0, "", "Couldn't connect to server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler captures the case by reference; it is called only inside this iteration's
    // forward, while c is still alive.
    http_->answer([&c](const HttpRequest& r) {
      if (std::string(c.what) == "a proof under another token") {
        // The nonce is taken from the request, so the proof differs from a valid one only in its
        // token; +6 skips "nonce=".
        const std::string nonce = r.url.substr(r.url.find("nonce=") + 6);
        return HttpResponse{
            200,
            py_dumps(
                Json{{"success", true}, {"data", {{"proof", daemon_token_proof("other", nonce)}}}}),
            ""};
      }
      return c.challenge;
    });
    EXPECT_EQ(forward("korvane_remember", Json{{"content", "secret plan"}}), unreachable_text());
    EXPECT_TRUE(last_failed_);
  }
  // Only challenges went out: no token, no content, and a fresh nonce each time.
  std::set<std::string> nonces;
  for (const HttpRequest& r : http_->requests()) {
    EXPECT_NE(r.url.find("/health/challenge?nonce="), std::string::npos) << r.url;
    EXPECT_EQ(header(r, "Authorization"), "<absent>");
    EXPECT_TRUE(r.body.empty());
    nonces.insert(r.url.substr(r.url.find("nonce=") + 6));
  }
  // Four calls produced four distinct nonces, so each challenge carried its own nonce, and one of
  // them is checked against the format valid_daemon_nonce accepts.
  EXPECT_EQ(nonces.size(), cases.size());
  EXPECT_TRUE(valid_daemon_nonce(*nonces.begin()));
}

TEST_F(BridgeForwardTest, TransportFailuresAndUnknownTools) {
  write_file(home_.path() / "daemon_port", "4100");
  write_file(home_.path() / "daemon_token", "tok");
  // An unknown tool is refused before the discovery files are used: it gets a compact error object
  // and no request is sent.
  EXPECT_EQ(forward("korvane_teleport"), R"({"error": "Unknown tool: korvane_teleport"})");
  EXPECT_TRUE(last_failed_);
  EXPECT_TRUE(http_->requests().empty());

  // The daemon proved itself, then stopped before the call: the call never reached it.
  daemon_with_token("tok", {0, "", "Couldn't connect to server"});
  // The connection failed before anything was sent, so the call is answered as unreachable, the
  // same as when there is no daemon at all.
  EXPECT_EQ(forward("korvane_recall", Json{{"query", "q"}}), unreachable_text());
  // A time-out or a reset while waiting for the answer fails the call instead: the daemon
  // may have carried it out.
  for (const char* error : {"Timeout was reached", "Recv failure: Connection reset by peer"}) {
    daemon_with_token("tok", {0, "", error});
    // These failures throw Error instead of answering unreachable_text(), so the caller is never
    // told that the call did not happen.
    EXPECT_THROW(run_sync(io_, bridge_->forward("korvane_recall", Json::object())), Error);
  }
}

// Once the bridge switches to the fallback it stays local: later calls go to the fallback handler
// and send no request, even after the daemon answers again.
TEST_F(BridgeForwardTest, WithoutADaemonCallsRunInTheFallbackFromThenOn) {
  write_file(home_.path() / "daemon_port", "4100");
  write_file(home_.path() / "daemon_token", "tok");
  std::vector<std::string> local_calls;
  // The fallback is a coroutine taking the tool name and arguments; it records each call and
  // returns "local" as a successful result.
  bridge_->set_fallback([&](const std::string& name,
                            const Json& arguments) -> boost::asio::awaitable<ToolCallResult> {
    local_calls.push_back(name + " " + arguments.dump());
    co_return ToolCallResult{{Json{{"type", "text"}, {"text", "local"}}}, false};
  });
  // While the daemon proves its token and answers, local() stays false and the fallback is never
  // called.
  daemon_with_token("tok", {200, R"({"success": true, "data": {"ok": 1}})", ""});
  EXPECT_EQ(forward("korvane_status"), "{\n  \"ok\": 1\n}");
  EXPECT_FALSE(bridge_->local());
  EXPECT_TRUE(local_calls.empty());

  // The daemon stops: the call runs locally, and so does every later one, even when the
  // daemon answers again.
  http_->set_response({0, "", "Couldn't connect to server"});
  http_->answer({});
  EXPECT_EQ(forward("korvane_remember", Json{{"content", "x"}}), "local");
  EXPECT_FALSE(last_failed_);
  EXPECT_TRUE(bridge_->local());
  // The count is taken after the switch, so the next call can be shown to send nothing at all.
  const size_t sent = http_->requests().size();
  daemon_with_token("tok", {200, R"({"success": true, "data": {"ok": 1}})", ""});
  EXPECT_EQ(forward("korvane_recall", Json{{"query", "x"}}), "local");
  EXPECT_EQ(http_->requests().size(), sent);
  // The arguments reach the fallback unchanged; here they are dumped in compact form.
  EXPECT_EQ(local_calls, (std::vector<std::string>{R"(korvane_remember {"content":"x"})",
                                                   R"(korvane_recall {"query":"x"})"}));
}

// daemon_alive needs both discovery files before it sends anything, and only a challenge answer
// whose proof matches the token file counts as running.
TEST(BridgeProbeTest, TheDaemonMustProveItsTokenToCountAsRunning) {
  TempDir home;
  FakeHttpClient http;
  EXPECT_FALSE(daemon_alive(http, home.path()));  // no port file: no request
  write_file(home.path() / "daemon_port", "4300");
  EXPECT_FALSE(daemon_alive(http, home.path()));  // no token file: no request
  EXPECT_TRUE(http.requests().empty());
  write_file(home.path() / "daemon_token", "secret");
  std::string proof_token;
  http.answer([&](const HttpRequest& r) {
    // While proof_token is empty the fake answers success with empty data, that is, with no proof
    // at all.
    if (proof_token.empty()) return HttpResponse{200, R"({"success": true, "data": {}})", ""};
    const std::string nonce = r.url.substr(r.url.find("nonce=") + 6);
    return HttpResponse{
        200,
        py_dumps(
            Json{{"success", true}, {"data", {{"proof", daemon_token_proof(proof_token, nonce)}}}}),
        ""};
  });
  EXPECT_FALSE(daemon_alive(http, home.path()));  // a 200 alone proves nothing
  proof_token = "other";
  EXPECT_FALSE(daemon_alive(http, home.path()));
  proof_token = "secret";
  EXPECT_TRUE(daemon_alive(http, home.path()));
  auto requests = http.requests();
  ASSERT_EQ(requests.size(), 3u);
  // rfind at position 0 checks that the URL starts with the prefix; the probe uses GET with
  // HEALTH_TIMEOUT_SECONDS, and no request carries the token.
  EXPECT_EQ(requests[0].url.rfind("http://127.0.0.1:4300/health/challenge?nonce=", 0), 0u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].timeout_seconds, HEALTH_TIMEOUT_SECONDS);
  for (const HttpRequest& r : requests) EXPECT_EQ(header(r, "Authorization"), "<absent>");
}

}  // namespace
}  // namespace korvane::mcp
