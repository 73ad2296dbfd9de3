/*
 * Tests the daemon's HTTP application without a socket: each test builds a DaemonApp on a local
 * io_context with a fake clock and a temporary home, runs its start-up to completion, then sends
 * requests through handle() and checks statuses, exact JSON bodies, headers and files on disk. The
 * fixture keeps the master token read after start-up, so its helpers can build bearer headers and
 * create sessions, while make_app(false) gives an app that never started for the not-ready paths.
 * The tests cover the public health routes and nonce challenge, session creation, listing and
 * revocation, client presence, project binding from headers, per-project delivery of scheduler
 * events, and cross-origin handling.
 */
#include "daemon/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/daemon_proof.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/sqlite.h"
#include "crypto/master_keys.h"
#include "daemon/scheduler.h"
#include "foundation/events.h"
#include "foundation/project_identity.h"
#include "korvane_version.h"
#include "support/daemon_app.h"
#include "support/fake_clock.h"
#include "support/fast_keys.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/tool_runner.h"

namespace korvane::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using korvane::testing::FakeClock;
using korvane::testing::run_sync;
using korvane::testing::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Declares app after io and tmp, so app is destroyed first, while the executor and home directory
// it was built on still exist.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { app = make_app(); }

  // With start true, runs start-up to completion and overwrites master with the new app's current
  // token; with start false, the caller must run startup() itself or test the not-started paths.
  std::unique_ptr<DaemonApp> make_app(bool start = true) {
    AppOptions o = korvane::testing::app_options(tmp, &clock);
    // Puts process start 12.34 seconds before the fake monotonic clock, which is why the health
    // body reports uptime_seconds as 12.3.
    o.process_start_mono = clock.mono - 12.34;
    // Wraps the test engine options so that a message set in engine_failure makes start-up throw
    // ConfigError; the lambda captures this, so engine_failure is read when start-up calls it, not
    // when the app is built.
    o.engine_options = [this, test_options = o.engine_options] {
      if (engine_failure) throw ConfigError(*engine_failure);
      return test_options();
    };
    auto a = std::make_unique<DaemonApp>(io.get_executor(), o);
    if (start) {
      run_sync(io, a->startup());
      master = *a->tokens().current_token();
    }
    return a;
  }

  fs::path home() const { return tmp.path() / ".korvane"; }

  // Always sends to the current app member, so once a test replaces app, later calls reach the
  // replacement.
  Response call(const std::string& method, const std::string& target, Headers headers = {},
                std::string body = "") {
    return run_sync(io, app->handle(korvane::testing::app_request(
                            method, target, std::move(headers), std::move(body))));
  }

  Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // A parse failure is recorded as a non-fatal expectation, and the default Json is returned so
  // the test can go on.
  static Json body_of(const Response& r) {
    Json j;
    EXPECT_TRUE(py_loads(r.body, j)) << r.body;
    return j;
  }

  // Creates a session with the master token; returns (token, session_id).
  std::pair<std::string, std::string> new_session(const std::string& client_type = "vscode") {
    Response r = call("POST", "/auth/session", bearer(master),
                      R"({"client_type": ")" + client_type + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    Json d = body_of(r)["data"];
    return {d["token"].get<std::string>(), d["session_id"].get<std::string>()};
  }

  TempDir tmp;
  FakeClock clock;
  // When set, the next start-up fails with this text as the ConfigError message.
  std::optional<std::string> engine_failure;
  asio::io_context io;
  std::unique_ptr<DaemonApp> app;
  // Empty until make_app(true) has run start-up.
  std::string master;
};

// Masks st_mode with 0777 so only the permission bits are compared: owner-only 0600 for the token
// file and 0700 for the home directory; the default project's hash comes from the temporary
// workspace path.
TEST_F(AppTest, StartupPreparesTheDefaultProjectAndAnOwnerOnlyToken) {
  EXPECT_TRUE(app->started());
  auto token = read_file(home() / "daemon_token");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, master);
  struct stat st {};
  ASSERT_EQ(::stat((home() / "daemon_token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string def = project_hash_of((tmp.path() / "workspace").string());
  EXPECT_TRUE(fs::exists(home() / "projects" / def / "korvane.db"));
}

TEST_F(AppTest, StartupFailsOnAnUnconvertibleSetting) {
  engine_failure = "KORVANE_DECAY_THRESHOLD: could not convert 'abc' to a number";
  // Not started here, so the failure surfaces from the explicit startup() call inside the try.
  auto failing = make_app(false);
  try {
    run_sync(io, failing->startup());
    FAIL() << "start-up should fail";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("KORVANE_DECAY_THRESHOLD"), std::string::npos);
  }
  // A failed start-up must leave the app marked as not started.
  EXPECT_FALSE(failing->started());
}

TEST_F(AppTest, HealthAndReadyArePublic) {
  for (const char* path : {"/health", "/ready"}) {
    Response r = call("GET", path);
    EXPECT_EQ(r.status, 200);
    // Compared byte for byte, so key order, spacing and the one-decimal uptime all matter.
    EXPECT_EQ(r.body, R"({"success": true, "data": {"status": "healthy", "service": )"
                      R"("korvane-daemon", "version": ")" KORVANE_VERSION R"(", "pid": )" +
                          std::to_string(::getpid()) + R"(, "uptime_seconds": 12.3}})");
    EXPECT_EQ(r.content_type, "application/json");
  }
}

// The proof of the token that clients ask for before they send it: HMAC-SHA-256 of the
// nonce under the master token, without a token; a bad nonce is refused, and so is every
// challenge before start-up made a token.
TEST_F(AppTest, HealthChallengeProvesTheTokenWithoutRevealingIt) {
  // 64 hex characters, inside the accepted 32 to 128.
  const std::string nonce(64, 'a');
  Response r = call("GET", "/health/challenge?nonce=" + nonce);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string proof = body_of(r)["data"]["proof"].get<std::string>();
  EXPECT_EQ(proof, daemon_token_proof(master, nonce));
  // The master token itself must never appear in the response.
  EXPECT_EQ(r.body.find(master), std::string::npos);
  // A different nonce must give a different proof.
  EXPECT_NE(
      body_of(call("GET", "/health/challenge?nonce=" + std::string(64, 'b')))["data"]["proof"],
      proof);
  // Refused inputs: empty, 31 characters (too short), 129 (too long), and 64 characters whose last
  // one, g, is not hex.
  for (const std::string& bad :
       {std::string(), std::string(31, 'a'), std::string(129, 'a'), std::string(63, 'a') + "g"}) {
    SCOPED_TRACE(bad);
    r = call("GET", "/health/challenge?nonce=" + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"detail": "nonce must be 32 to 128 hex characters"})");
  }
  EXPECT_EQ(call("GET", "/health/challenge").status, 400);
  // A replacement app that never started has no token, so the challenge answers 503 rather than a
  // proof.
  app = make_app(/*start=*/false);
  EXPECT_EQ(call("GET", "/health/challenge?nonce=" + nonce).status, 503);
}

// An unknown path gives 404, but a known path with the wrong method gives 405.
TEST_F(AppTest, UnknownPathsAndMethods) {
  Response r = call("GET", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail": "Not Found"})");
  r = call("POST", "/health");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail": "Method Not Allowed"})");
}

// Each session route is tried with no header, with the wrong scheme and with a wrong token; all
// three get 401 and a WWW-Authenticate: Bearer header.
TEST_F(AppTest, RefusalsOnEverySessionRoute) {
  auto [stoken, sid] = new_session();
  struct Case {
    std::string method, path;
  };
  const Case routes[] = {
      {"POST", "/auth/session"}, {"GET", "/auth/sessions"}, {"DELETE", "/auth/session/" + sid}};
  for (const auto& route : routes) {
    Response r = call(route.method, route.path);
    EXPECT_EQ(r.status, 401) << route.path;
    EXPECT_EQ(r.body, R"({"detail": "Missing Bearer token"})");
    EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Bearer");

    r = call(route.method, route.path, {{"Authorization", "Token " + master}});
    EXPECT_EQ(r.status, 401);
    // A header with a scheme other than Bearer is reported the same way as a missing header.
    EXPECT_EQ(body_of(r)["detail"], MISSING_BEARER_DETAIL);

    // Appending one character makes a token that differs from the master's.
    r = call(route.method, route.path, bearer(master + "0"));
    EXPECT_EQ(r.status, 401) << route.path;
    EXPECT_EQ(r.body,
              "{\"detail\": \"Invalid token \\u2014 daemon may have restarted, re-read "
              "~/.korvane/daemon_token\"}");
    EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Bearer");
  }
  // A session token is refused by the master-only routes...
  EXPECT_EQ(call("POST", "/auth/session", bearer(stoken)).status, 403);
  EXPECT_EQ(call("GET", "/auth/sessions", bearer(stoken)).status, 403);
  // ...and by another session's revocation, but may revoke its own.
  auto [other_token, other_id] = new_session("cursor");
  EXPECT_EQ(call("DELETE", "/auth/session/" + other_id, bearer(stoken)).status, 403);
  Response own = call("DELETE", "/auth/session/" + sid, bearer(stoken));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body,
            R"({"success": true, "data": {"revoked": true, "session_id": ")" + sid + R"("}})");
  EXPECT_EQ(call("GET", "/tools/x", bearer(other_token)).status, 404);
}

// Empty, {}, empty-string and null client_type all default to unknown, and surrounding spaces are
// trimmed; a body that is not a JSON object gives 500, and a field of the wrong type gives 400.
TEST_F(AppTest, CreatesSessionsFromTheBody) {
  struct Case {
    std::string body;
    int status;
    std::string client_type;
  };
  const Case cases[] = {
      {"", 200, "unknown"},
      {"{}", 200, "unknown"},
      {R"({"client_type": "  Cursor "})", 200, "Cursor"},
      {R"({"client_type": ""})", 200, "unknown"},
      {R"({"client_type": null, "workspace_path": "/w", "project_hash": "abc"})", 200, "unknown"},
      {"[1, 2]", 500, ""},
      {"not json", 500, ""},
      {R"({"client_type": 5})", 400, ""},
      {R"({"workspace_path": 5})", 400, ""},
  };
  for (const auto& c : cases) {
    Response r = call("POST", "/auth/session", bearer(master), c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status != 200) {
      EXPECT_TRUE(body_of(r).contains("detail"));
      continue;
    }
    Json d = body_of(r)["data"];
    EXPECT_EQ(d["client_type"], c.client_type);
    // A fixed value, because this test never advances the fake clock.
    EXPECT_EQ(d["expires_at"], "2026-01-02T00:00:00+00:00");
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    // Checks key order as well as the set of keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "session_id", "expires_at", "client_type"}));
  }
  // Only the successful ones exist.
  Json listed = body_of(call("GET", "/auth/sessions", bearer(master)))["data"];
  // Five of the nine cases succeed; the list keeps creation order, so index 4 is the one that sent
  // workspace_path and project_hash, and listings leave out the token.
  EXPECT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[4]["workspace_path"], "/w");
  EXPECT_EQ(listed[4]["project_hash"], "abc");
  EXPECT_FALSE(listed[4].contains("token"));
}

TEST_F(AppTest, SessionTokensWorkUntilExpiryOrRevocation) {
  auto [token, sid] = new_session();
  EXPECT_EQ(call("GET", "/auth/sessions", bearer(master)).status, 200);
  // A session token is admitted on protected routes (here: binding works with it).
  Headers h = bearer(token);
  // A 16-character lowercase hex hash is echoed back in X-Active-Project-Hash.
  h.emplace_back("X-Project-Hash", "0123456789abcdef");
  EXPECT_EQ(call("GET", "/health", h).header("X-Active-Project-Hash").value_or(""),
            "0123456789abcdef");

  // One second past 24 hours, which is enough to make the session token expire.
  clock.advance(24 * 3600 + 1);
  Response r = call("DELETE", "/auth/session/" + sid, bearer(token));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(body_of(r)["detail"], INVALID_TOKEN_DETAIL);
  // The expired session is also gone from the master's listing.
  EXPECT_EQ(body_of(call("GET", "/auth/sessions", bearer(master)))["data"], Json::array());
  // The sweep deleted it: the id is unknown now.
  r = call("DELETE", "/auth/session/" + sid, bearer(master));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail": "Session not found"})");

  auto [token2, sid2] = new_session();
  EXPECT_EQ(call("DELETE", "/auth/session/" + sid2, bearer(master)).status, 200);
  // After revocation the session token is refused, yet the master can revoke the same id again
  // with 200, unlike an expired session, which answers 404.
  EXPECT_EQ(call("DELETE", "/auth/session/" + sid2, bearer(token2)).status, 401);
  EXPECT_EQ(call("DELETE", "/auth/session/" + sid2, bearer(master)).status, 200);  // still held
  EXPECT_EQ(call("DELETE", "/auth/session/ffffffffffffffff", bearer(master)).status, 404);
}

TEST_F(AppTest, ClientsReportsPresenceWithinTheWindowAndActiveSessions) {
  // /clients answers without any Authorization header.
  Json d = body_of(call("GET", "/clients"))["data"];
  EXPECT_EQ(py_dumps(d), R"({"vscode": false, "desktop": false, "browser": false, "any": false, )"
                         R"("session_count": 0, "presence": []})");

  // Unauthenticated requests do not count.
  call("GET", "/health", {{"X-Client-Type", "browser"}});
  EXPECT_FALSE(body_of(call("GET", "/clients"))["data"]["any"]);

  Headers h = bearer(master);
  // The mixed-case type is stored lowercase in presence and sets the vscode flag.
  h.emplace_back("X-Client-Type", "WindSurf");
  call("GET", "/health", h);
  d = body_of(call("GET", "/clients"))["data"];
  EXPECT_TRUE(d["vscode"]);
  EXPECT_TRUE(d["any"]);
  EXPECT_EQ(d["presence"], Json::array({"windsurf"}));

  // Presence lasts 120 seconds inclusive: still there at exactly 120 seconds, gone at 121.
  clock.advance(120);
  EXPECT_TRUE(body_of(call("GET", "/clients"))["data"]["vscode"]);
  clock.advance(1);
  d = body_of(call("GET", "/clients"))["data"];
  EXPECT_FALSE(d["vscode"]);
  EXPECT_EQ(d["presence"], Json::array());

  // A live session counts as presence for its client type and in session_count; revoking it clears
  // both.
  auto [token, sid] = new_session("Desktop");
  d = body_of(call("GET", "/clients"))["data"];
  EXPECT_TRUE(d["desktop"]);
  EXPECT_TRUE(d["any"]);
  EXPECT_EQ(d["session_count"], 1);
  call("DELETE", "/auth/session/" + sid, bearer(master));
  d = body_of(call("GET", "/clients"))["data"];
  EXPECT_FALSE(d["desktop"]);
  EXPECT_EQ(d["session_count"], 0);
}

TEST_F(AppTest, AuthenticatedRequestsBindToTheirProject) {
  const std::string ws = (tmp.path() / "other-ws").string();
  const std::string ws_hash = project_hash_of(ws);
  struct Case {
    Headers headers;
    std::optional<std::string> bound;
  };
  // An uppercase hash with a trailing space is trimmed and lowercased; a 15-character or non-hex
  // hash falls back to the hash of X-Workspace-Path; an invalid hash with no path, or no headers
  // at all, binds nothing.
  const Case cases[] = {
      {{{"X-Project-Hash", "0123456789ABCDEF "}}, "0123456789abcdef"},
      {{{"X-Project-Hash", "0123456789abcde"}, {"X-Workspace-Path", ws}}, ws_hash},
      {{{"X-Project-Hash", "0123456789abcdeg"}, {"X-Workspace-Path", ws}}, ws_hash},
      {{{"X-Project-Hash", "0123456789abcdeg"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Headers h = c.headers;
    h.emplace_back("Authorization", "Bearer " + master);
    Response r = call("GET", "/auth/sessions", h);
    EXPECT_EQ(r.status, 200);
    auto active = r.header("X-Active-Project-Hash");
    if (c.bound) {
      EXPECT_EQ(active.value_or(""), *c.bound);
      // Binding a project also creates its database under the home directory.
      EXPECT_TRUE(fs::exists(home() / "projects" / *c.bound / "korvane.db"));
    } else {
      EXPECT_FALSE(active);
    }
  }
}

// A stream subscriber that keeps what it is sent.
class QueueChannel : public StreamChannel {
 public:
  bool send(std::string m) override {
    queued.push_back(std::move(m));
    return true;
  }
  void close() override { closed_ = true; }
  bool closed() const override { return closed_; }
  std::vector<std::string> queued;

 private:
  bool closed_ = false;
};

// Events belong to the project whose work published them: the scheduler's jobs for one
// project reach only that project's stream subscribers (never the default project's), and
// an event published by work of no project reaches no one.
TEST_F(AppTest, SchedulerJobsPublishOnlyToTheirProjectsSubscribers) {
  Engine& engine = app->engine();
  testing::use_fast_key_derivation(engine);
  const std::string a = engine.default_project_hash();
  const std::string b = "bbbbbbbbbbbbbbbb";
  Headers names_b = bearer(master);
  names_b.emplace_back("X-Project-Hash", b);
  // An authenticated request naming project b is what opens it, so its database exists before rows
  // are seeded.
  ASSERT_EQ(call("GET", "/auth/sessions", names_b).status, 200);  // opens project b
  Project& pb = engine.project(b);
  pb.db().run("INSERT INTO topics (name) VALUES ('deploy')");
  for (int i = 0; i < 6; ++i) {
    // Five fresh memories of one topic (promoted) and an old one (decayed).
    const std::string id = "b-" + std::to_string(i);
    // Five rows dated 2026-01-01 are linked to the deploy topic; the sixth, dated 2025-12-01, has
    // no topic.
    pb.db().run(
        "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, "
        "content_hash, created_at) VALUES (?, ?, 'mvp-plaintext', ?, ?)",
        id, Blob{"private deploy plan of project b"}, id,
        i < 5 ? "2026-01-01T00:00:00" : "2025-12-01T00:00:00");
    if (i < 5) {
      pb.db().run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, 'deploy')", id);
    }
  }
  auto sub_a = std::make_shared<QueueChannel>();
  auto sub_b = std::make_shared<QueueChannel>();
  // Project a is the default project, so a non-empty sub_a would mean events leaked outside b.
  app->events().subscribe(sub_a, a);
  app->events().subscribe(sub_b, b);

  // One tick runs the standard jobs once against the seeded data.
  Scheduler scheduler(engine, engine.ext<ToolRunner>().write_lock());
  scheduler.add_standard_jobs();
  run_sync(io, scheduler.tick());
  // Published by no project's work, so no subscriber should receive it.
  publish_event(engine, "memory_stored", Json{{"memory_id", "of no project"}});
  // restart() is required because run_sync's run of io has already returned; without it poll()
  // would not run the queued deliveries.
  io.restart();
  io.poll();  // the bus hands events to the stream as tasks

  auto types = [](const std::vector<std::string>& queued) {
    std::vector<std::string> out;
    for (const std::string& text : queued) out.push_back(Json::parse(text)["type"]);
    return out;
  };
  EXPECT_TRUE(sub_a->queued.empty()) << ::testing::PrintToString(sub_a->queued);
  const std::vector<std::string> of_b = types(sub_b->queued);
  for (const char* type : {"decay_event", "promotion_triggered", "memory_stored"}) {
    EXPECT_NE(std::find(of_b.begin(), of_b.end(), type), of_b.end())
        << type << " " << ::testing::PrintToString(of_b);
  }
  // The memory_stored seen by b must come from b's own jobs, not from the event published with no
  // project.
  for (const std::string& text : sub_b->queued) {
    EXPECT_EQ(text.find("of no project"), std::string::npos);
  }
}

// Covers both a missing header and a wrong bearer token.
TEST_F(AppTest, UnauthenticatedRequestsCreateNothingOnDisk) {
  const std::string hash = "00000000000000ab";
  for (const char* auth : {"", "Bearer wrong"}) {
    Headers h = {{"X-Project-Hash", hash}, {"X-Workspace-Path", "/somewhere/else"}};
    if (*auth) h.emplace_back("Authorization", auth);
    EXPECT_EQ(call("GET", "/auth/sessions", h).status, 401);
    Response health = call("GET", "/health", h);
    EXPECT_EQ(health.status, 200);
    // /health is still served, but without authentication no project is bound.
    EXPECT_FALSE(health.header("X-Active-Project-Hash"));
  }
  // Neither the named hash nor the workspace path's hash may get a project directory.
  EXPECT_FALSE(fs::exists(home() / "projects" / hash));
  EXPECT_FALSE(fs::exists(home() / "projects" / project_hash_of("/somewhere/else")));
}

TEST_F(AppTest, CrossOriginPreflightAndSimpleRequests) {
  // A preflight is an OPTIONS request that carries Origin and Access-Control-Request-Method.
  Response r = call("OPTIONS", "/auth/session",
                    {{"Origin", "http://localhost:5173"},
                     {"Access-Control-Request-Method", "POST"},
                     {"Access-Control-Request-Headers", "authorization, x-project-hash"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "*");
  // Any origin is allowed, the method list is fixed and sorted, the requested headers are echoed,
  // and credentials are not allowed.
  EXPECT_EQ(r.header("Access-Control-Allow-Methods").value_or(""),
            "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers").value_or(""), "authorization, x-project-hash");
  EXPECT_FALSE(r.header("Access-Control-Allow-Credentials"));

  r = call("GET", "/health", {{"Origin", "chrome-extension://abc"}});
  EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "*");
  // The allow-origin header is added even to a 401 refusal, and left off entirely when the request
  // has no Origin.
  r = call("GET", "/auth/sessions", {{"Origin", "chrome-extension://abc"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_FALSE(call("GET", "/health").header("Access-Control-Allow-Origin"));
  // OPTIONS without the preflight headers is an ordinary request.
  EXPECT_EQ(call("OPTIONS", "/health").status, 405);
}

TEST_F(AppTest, NotReadyBeforeStartup) {
  auto fresh = make_app(false);
  // Built by hand instead of through call(), which would use the fixture's started app.
  Request r;
  r.method = "GET";
  r.path = r.target = "/auth/sessions";
  Response resp = run_sync(io, fresh->handle(r));
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, R"({"detail": "Daemon not ready"})");
}

}  // namespace
}  // namespace korvane::daemon
