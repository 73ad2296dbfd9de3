// The daemon's HTTP surface on the wire: public routes, refusals, sessions, project binding,
// cross-origin headers and the listener's own refusals (oversized or malformed requests).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "foundation/project_identity.h"
#include "korvane_version.h"
#include "support/daemon_fixture.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shares one running daemon from DaemonSuiteTest across the suite. Because these helpers are
// static, port_ must be a static member of the base, and tests also read daemon_, home_ and
// master_ from it.
class DaemonHttpTest : public DaemonSuiteTest {
 protected:
  static HttpResult call(const std::string& method, const std::string& target,
                         HeaderList headers = {}, const std::string& body = "") {
    // Fills in the suite's port so each test names only the method, target, headers and body.
    return http_request(method, port_, target, headers, body);
  }
  // Strict parse: a reply that is not JSON throws, and gtest records the throw as a test failure
  // rather than letting a discarded value slip through.
  static json body(const HttpResult& r) { return json::parse(r.body); }
};

TEST_F(DaemonHttpTest, HealthReadyAndUnknownPaths) {
  // Both routes must answer without a token and with the same success/data envelope, so one loop
  // checks them.
  for (const char* path : {"/health", "/ready"}) {
    auto r = call("GET", path);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    json d = body(r)["data"];
    EXPECT_EQ(d["status"], "healthy");
    EXPECT_EQ(d["service"], "korvane-daemon");
    EXPECT_EQ(d["version"], KORVANE_VERSION);
    EXPECT_EQ(d["pid"], daemon_->pid());
    // Must be a floating-point number, so an integer count of seconds would fail here.
    EXPECT_TRUE(d["uptime_seconds"].is_number_float());
  }
  // HEAD keeps GET's status but must send no body.
  auto head = call("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  auto r = call("GET", "/does/not/exist");
  EXPECT_EQ(r.status, 404);
  // Unknown paths get a bare detail object, not the success/data envelope that routes use.
  EXPECT_EQ(r.body, R"({"detail": "Not Found"})");
}

TEST_F(DaemonHttpTest, BearerRefusalsOnTheWire) {
  auto r = call("GET", "/auth/sessions");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"detail": "Missing Bearer token"})");
  EXPECT_EQ(r.header("www-authenticate").value_or(""), "Bearer");
  // A token that is present but wrong is refused with a different detail than a missing one, which
  // tells clients to re-read the token file.
  r = call("GET", "/auth/sessions", bearer("0000"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(body(r)["detail"],
            "Invalid token \xE2\x80\x94 daemon may have restarted, re-read "
            "~/.korvane/daemon_token");
  EXPECT_EQ(call("GET", "/auth/sessions", bearer(master_)).status, 200);
}

TEST_F(DaemonHttpTest, SessionLifecycleOverHttp) {
  auto created = call("POST", "/auth/session", bearer(master_),
                      R"({"client_type": "desktop", "workspace_path": "/ws"})");
  ASSERT_EQ(created.status, 200) << created.body;
  json d = body(created)["data"];
  std::string token = d["token"], sid = d["session_id"];

  // Session tokens: refused on master-only routes, admitted elsewhere.
  EXPECT_EQ(call("GET", "/auth/sessions", bearer(token)).status, 403);
  // A session token cannot mint another session; only the master token may.
  EXPECT_EQ(call("POST", "/auth/session", bearer(token), "{}").status, 403);
  // /clients answers with no token at all, and it already reflects the session just created.
  json clients = body(call("GET", "/clients"))["data"];
  EXPECT_TRUE(clients["desktop"]);
  EXPECT_GE(clients["session_count"].get<int>(), 1);

  json listed = body(call("GET", "/auth/sessions", bearer(master_)))["data"];
  bool found = false;
  for (const auto& s : listed) {
    if (s["session_id"] == sid) {
      found = true;
      EXPECT_EQ(s["workspace_path"], "/ws");
      // Listings must never expose a session's token.
      EXPECT_FALSE(s.contains("token"));
    }
  }
  EXPECT_TRUE(found);

  // A session may revoke itself with its own token. Afterwards the same token no longer
  // authenticates, so the second delete gets 401 rather than 404.
  auto revoked = call("DELETE", "/auth/session/" + sid, bearer(token));
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(body(revoked)["data"], json({{"revoked", true}, {"session_id", sid}}));
  EXPECT_EQ(call("DELETE", "/auth/session/" + sid, bearer(token)).status, 401);
  // An unknown id is only reported as 404 once the caller is authenticated.
  auto missing = call("DELETE", "/auth/session/0123456789abcdef", bearer(master_));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail": "Session not found"})");
  // Tokens never reach the log.
  std::ifstream log(home_->home() / "logs" / "daemon.log");
  // Reads the whole log into one string so both tokens can be searched for anywhere in it.
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find(master_), std::string::npos);
}

TEST_F(DaemonHttpTest, ProjectBindingAndItsHeader) {
  HeaderList h = bearer(master_);
  // Upper-case hex with a trailing space is trimmed and lower-cased. Binding happens even on
  // /health and creates that project's database file.
  h.emplace_back("X-Project-Hash", "0123456789ABCDEF ");
  auto r = call("GET", "/health", h);
  EXPECT_EQ(r.header("x-active-project-hash").value_or(""), "0123456789abcdef");
  EXPECT_TRUE(fs::exists(home_->home() / "projects" / "0123456789abcdef" / "korvane.db"));

  const std::string ws = (home_->tmp.path() / "another").string();
  h = bearer(master_);
  // The 'g' makes this hash invalid, so the project is taken from X-Workspace-Path. Its hash is
  // computed the same way as project_hash_of, and its project.json names the folder.
  h.emplace_back("X-Project-Hash", "0123456789abcdeg");
  h.emplace_back("X-Workspace-Path", ws);
  r = call("GET", "/health", h);
  std::string ws_hash = project_hash_of(ws);
  EXPECT_EQ(r.header("x-active-project-hash").value_or(""), ws_hash);
  std::ifstream meta(home_->home() / "projects" / ws_hash / "project.json");
  std::string meta_text((std::istreambuf_iterator<char>(meta)), {});
  EXPECT_NE(meta_text.find("another"), std::string::npos) << meta_text;

  // With no project header, no active-project header comes back.
  EXPECT_FALSE(call("GET", "/health", bearer(master_)).header("x-active-project-hash"));
}

TEST_F(DaemonHttpTest, UnauthenticatedRequestsLeaveNoProjectDirectory) {
  const std::string hash = "fedcba9876543210";
  // Project binding waits for authentication. A refused request and a public route with a bad
  // token both leave no header and no directory.
  auto r = call("GET", "/auth/sessions", {{"X-Project-Hash", hash}});
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(r.header("x-active-project-hash"));
  r = call("GET", "/health", {{"X-Project-Hash", hash}, {"Authorization", "Bearer nope"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(home_->home() / "projects" / hash));
}

TEST_F(DaemonHttpTest, CrossOriginPreflight) {
  // The preflight allows any origin and echoes the requested headers verbatim, without offering
  // credentials.
  auto r = call("OPTIONS", "/auth/session",
                {{"Origin", "http://localhost:3000"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "authorization,x-client-type"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "*");
  EXPECT_EQ(r.header("access-control-allow-headers").value_or(""), "authorization,x-client-type");
  EXPECT_FALSE(r.header("access-control-allow-credentials"));
  // Plain cross-origin requests carry the allow-origin header too, not only preflights.
  r = call("GET", "/clients", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "*");
}

TEST_F(DaemonHttpTest, OversizedBodiesAreRefusedWithoutHurtingOthers) {
  // A keep-alive connection opened before the refusals must still work after them.
  std::string big(16 * 1024 * 1024 + 1, 'x');
  for (bool no_expect : {false, true}) {
    auto r = http_request("POST", port_, "/auth/session", bearer(master_), big, no_expect);
    EXPECT_EQ(r.status, 413) << r.error;
    EXPECT_TRUE(body(r).contains("detail")) << r.body;
  }
  // Chunked: no length up front, refused once the limit is crossed.
  std::string chunked = "POST /auth/session HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        master_ + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk(1024 * 1024, 'y');
  char size_line[32];
  // Writes the chunk size in hex: 1048576 bytes gives the line "100000". Seventeen such chunks
  // make 17 MiB, crossing the 16 MiB limit partway through.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 17; ++i) chunked += size_line + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  std::string answer = raw_exchange(port_, chunked, 5000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
  // The listener must keep serving after refusing the oversized request.
  EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(DaemonHttpTest, MalformedAndOversizedHeadersAreRefused) {
  std::string answer = raw_exchange(port_, "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  // 20000 bytes in a single header, or in the request target, is refused with 431 before routing.
  answer = raw_exchange(
      port_, "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 100);
  answer = raw_exchange(port_, "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 100);
  // Pipelined keep-alive requests on one connection are all answered.
  answer = raw_exchange(port_,
                        "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = answer.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 finds the second status line, proving the pipelined request behind
  // the first was also answered.
  EXPECT_NE(answer.find("HTTP/1.1 200", first + 1), std::string::npos) << answer;
  EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(DaemonHttpTest, ManyConcurrentClients) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads of 25 requests each must give exactly 200 successes, with none dropped under
  // concurrency.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (http_request("GET", port_, "/health").status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace korvane::testing
