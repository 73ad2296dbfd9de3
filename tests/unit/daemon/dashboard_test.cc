// The local dashboard inside the application: sign-in links and codes, the session cookie,
// access to the cookie-authorised tool routes, the defences against other pages, the
// browser headers, and the embedded files. Every catalogue handler is replaced by one that
// records its call, so a refusal is seen to call no tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "crypto/encryption_engine.h"
#include "daemon/app.h"
#include "daemon/dashboard_access.h"
#include "daemon/dashboard_routes.h"
#include "support/daemon_app.h"
#include "support/fake_clock.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/catalogue.h"

namespace korvane::daemon {
namespace {

namespace asio = boost::asio;
using korvane::testing::FakeClock;
using korvane::testing::run_sync;
using korvane::testing::TempDir;
using ::testing::HasSubstr;

using Headers = std::vector<std::pair<std::string, std::string>>;

// These are the Host and Origin the dashboard's own page sends while the app sits on port 19741,
// the port SetUp pins.
constexpr const char* kHost = "127.0.0.1:19741";
constexpr const char* kOrigin = "http://127.0.0.1:19741";
// This Content-Security-Policy is expected on every page and asset. It allows only same-origin
// scripts, styles and connections plus data: images, with no framing, no base URI change and forms
// posted only to the daemon.
constexpr const char* kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// DashboardAccess on its own: codes are 64 lowercase hex digits, can be used once, and are
// exchanged for a different session secret.
TEST(DashboardAccessTest, CodesWorkOnceWithinTheirMinuteAndSessionsExpire) {
  FakeClock clock;
  DashboardAccess access(clock);

  const std::string code = access.issue_code();
  EXPECT_THAT(code, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(access.issue_code(), code);
  auto secret = access.redeem_code(code);
  ASSERT_TRUE(secret);
  EXPECT_NE(*secret, code);
  EXPECT_TRUE(access.session_valid(*secret));
  EXPECT_FALSE(access.redeem_code(code));  // used
  EXPECT_FALSE(access.redeem_code(""));
  EXPECT_FALSE(access.redeem_code(std::string(64, '0')));
  EXPECT_FALSE(access.session_valid(code));
  EXPECT_FALSE(access.session_valid(""));

  // A code is good until its minute is out, and a late try still uses it up.
  const std::string late = access.issue_code();
  const std::string in_time = access.issue_code();
  // Both codes were issued at the same instant. The one tried at TTL - 1 s is still in time, while
  // one more second puts the other at exactly the TTL, which is already too late.
  clock.advance(DASHBOARD_CODE_TTL_SECONDS - 1);
  EXPECT_TRUE(access.redeem_code(in_time));
  clock.advance(1);
  EXPECT_FALSE(access.redeem_code(late));
  EXPECT_FALSE(access.redeem_code(late));

  // Sessions last their time, and sign-out ends one without touching the others.
  auto second = access.redeem_code(access.issue_code());
  ASSERT_TRUE(second);
  // Ending one session leaves the other valid. The first secret then ages past
  // DASHBOARD_SESSION_TTL_SECONDS and fails.
  access.end_session(*second);
  EXPECT_FALSE(access.session_valid(*second));
  EXPECT_TRUE(access.session_valid(*secret));
  clock.advance(DASHBOARD_SESSION_TTL_SECONDS);
  EXPECT_FALSE(access.session_valid(*secret));

  // Unused codes cannot pile up: the oldest give way.
  const std::string oldest = access.issue_code();
  // Issuing DASHBOARD_MAX_PENDING_CODES more codes pushes the count past the cap, so the oldest
  // pending code is dropped.
  for (size_t i = 0; i < DASHBOARD_MAX_PENDING_CODES; ++i) access.issue_code();
  EXPECT_FALSE(access.redeem_code(oldest));
}

// One recorded tool call: the tool's name, the hash of the project it ran against, and the
// arguments it got.
struct DashboardCall {
  std::string tool;
  std::string project;
  Json arguments;
};

class DashboardTest : public ::testing::Test {
 protected:
  // SetUp starts a full app on a temporary home and the fake clock, and pins its port to 19741 so
  // that generated links and expected Host values agree. It takes the master token and readies the
  // default project's encryption before any handler is replaced.
  void SetUp() override {
    app =
        std::make_unique<DaemonApp>(io.get_executor(), korvane::testing::app_options(tmp, &clock));
    run_sync(io, app->startup());
    app->set_port(19741);
    master = *app->tokens().current_token();
    get_encryption_engine(app->engine().default_project()).ensure_ready_blocking();
    ToolCatalogue& catalogue = app->engine().ext<ToolCatalogue>();
    for (const auto& row : catalogue.rows()) {
      std::string name = row.definition.name;
      // name is copied into the lambda because row's strings are only borrowed for this iteration;
      // this refers to the fixture, which owns app.
      catalogue.set_handler(name, [this, name](Engine&, Project& project, const Json& args) {
        calls.push_back({name, project.hash(), args});
        return echo(args);
      });
    }
  }

  // Wrapping the arguments in a result lets a test read from the response body what reached the
  // tool.
  static asio::awaitable<ToolResult> echo(Json args) {
    co_return json_result(Json{{"echo", args}});
  }

  Response call(const std::string& method, const std::string& target, Headers headers = {},
                std::string body = "") {
    // Each request runs through app->handle to completion on the fixture's io_context.
    return run_sync(io, app->handle(korvane::testing::app_request(
                            method, target, std::move(headers), std::move(body))));
  }

  // A fresh sign-in code from the link route.
  std::string issue_code() {
    Response r = call("POST", "/dashboard/link", {{"Authorization", "Bearer " + master}});
    EXPECT_EQ(r.status, 200) << r.body;
    Json answer;
    EXPECT_TRUE(py_loads(r.body, answer));
    const std::string url = answer.value("url", "");
    // The code is everything after "code=" in the url the link route returns.
    return url.substr(url.find("code=") + 5);
  }

  // Signs in and answers the session cookie's value.
  std::string sign_in() {
    Response r = call("GET", "/dashboard/login?code=" + issue_code(), {{"Host", kHost}});
    EXPECT_EQ(r.status, 303);
    std::string cookie(r.header("Set-Cookie").value_or(""));
    // The cookie's value starts after its first '=' and is taken as 64 characters, the length of a
    // secret.
    return cookie.substr(cookie.find('=') + 1, 64);
  }

  // The headers the dashboard's own page sends with an API request.
  static Headers page_headers(const std::string& secret) {
    // Cookie must stay the last header, because the no-cookie case removes it with pop_back.
    // Another cookie comes before the dashboard's, so it has to be found by name.
    return {{"Host", kHost},
            {"Origin", kOrigin},
            {"Sec-Fetch-Site", "same-origin"},
            {"X-Korvane-Dashboard", "1"},
            {"Cookie", "theme=dark; korvane_dashboard=" + secret}};
  }

  TempDir tmp;
  FakeClock clock;
  asio::io_context io;
  std::unique_ptr<DaemonApp> app;
  std::string master;
  std::vector<DashboardCall> calls;
};

TEST_F(DashboardTest, LinkNeedsTheMasterToken) {
  // The link route accepts only the master token. No header or an unknown token gets 401, and a
  // session token gets 403.
  EXPECT_EQ(call("POST", "/dashboard/link").status, 401);
  EXPECT_EQ(
      call("POST", "/dashboard/link", {{"Authorization", "Bearer " + std::string(64, 'a')}}).status,
      401);
  const std::string session_token = app->sessions().create_session("vscode", {}, {}).token;
  EXPECT_EQ(call("POST", "/dashboard/link", {{"Authorization", "Bearer " + session_token}}).status,
            403);
  // A dashboard session is no master token either.
  EXPECT_EQ(call("POST", "/dashboard/link", page_headers(sign_in())).status, 401);

  Response r = call("POST", "/dashboard/link", {{"Authorization", "Bearer " + master}});
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body,
              ::testing::MatchesRegex(
                  R"(\{"url": "http://127\.0\.0\.1:19741/dashboard/login\?code=[0-9a-f]{64}"\})"));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST_F(DashboardTest, SignInSetsAStrictCookieOnceAndRedirects) {
  const std::string code = issue_code();
  Response r = call("GET", "/dashboard/login?code=" + code, {{"Host", kHost}});
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/dashboard");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  const std::string cookie(r.header("Set-Cookie").value_or(""));
  EXPECT_THAT(cookie, ::testing::MatchesRegex(
                          "korvane_dashboard=[0-9a-f]{64}; Path=/dashboard; Max-Age=28800; "
                          "HttpOnly; SameSite=Strict"));
  EXPECT_THAT(cookie, ::testing::Not(HasSubstr(code)));
  EXPECT_THAT(cookie, ::testing::Not(HasSubstr(master)));

  // Used, expired, missing or made-up codes: the page that says how to sign in, no cookie.
  const std::string expired = issue_code();
  // The second code is one second past its TTL, and the first code was already redeemed above.
  clock.advance(DASHBOARD_CODE_TTL_SECONDS + 1);
  for (const std::string& target :
       {"/dashboard/login?code=" + code, "/dashboard/login?code=" + expired,
        std::string("/dashboard/login"), "/dashboard/login?code=" + std::string(64, 'f')}) {
    Response again = call("GET", target, {{"Host", kHost}});
    EXPECT_EQ(again.status, 403) << target;
    EXPECT_FALSE(again.header("Set-Cookie")) << target;
    EXPECT_THAT(again.body, HasSubstr("korvane dashboard")) << target;
  }
  // A host name rebound to the loopback address gets no session.
  Response rebound =
      call("GET", "/dashboard/login?code=" + issue_code(), {{"Host", "attacker.example:19741"}});
  // A Host other than the loopback address with this port is refused, even with a valid code.
  EXPECT_EQ(rebound.status, 403);
  EXPECT_FALSE(rebound.header("Set-Cookie"));
}

TEST_F(DashboardTest, DataRoutesRefuseRequestsWithoutASession) {
  const std::string secret = sign_in();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* tool;
  };
  // Each dashboard API route is paired with the catalogue tool it must reach.
  const std::vector<Case> routes = {
      {"GET", "/dashboard/api/tools/list?limit=5", "", "korvane_list"},
      {"POST", "/dashboard/api/tools/recall", R"({"query": "q"})", "korvane_recall"},
      {"POST", "/dashboard/api/tools/inspect", R"({"memory_id": "m"})", "korvane_inspect"},
      {"POST", "/dashboard/api/tools/forget", R"({"memory_id": "m"})", "korvane_forget"},
      {"GET", "/dashboard/api/tools/status", "", "korvane_status"},
      {"GET", "/dashboard/api/tools/receipt?limit=3", "", "korvane_receipt"},
      {"GET", "/dashboard/api/tools/config", "", "korvane_config"},
  };
  const std::string hash = "0123456789abcdef";
  for (const Case& c : routes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    calls.clear();
    // The three wrong credentials are no cookie at all, a made-up secret, and the master token
    // used as a cookie.
    for (const std::string& cookie : {std::string(), std::string(64, '0'), master}) {
      Headers h = page_headers(cookie);
      if (cookie.empty()) h.pop_back();
      // The master token is no key to the dashboard's API: only its cookie is.
      h.emplace_back("Authorization", "Bearer " + master);
      h.emplace_back("X-Project-Hash", hash);
      Response r = call(c.method, c.target, h, c.body);
      EXPECT_EQ(r.status, 401);
      EXPECT_FALSE(r.header("X-Active-Project-Hash"));  // nothing bound, nothing created
      // admit_body judges a request before its body is read and answers a ready response when it
      // can turn the request away. Every bad cookie gets one here, so no body is taken in.
      EXPECT_TRUE(app->admit_body(korvane::testing::app_request(c.method, c.target, h, "")));
    }
    EXPECT_TRUE(calls.empty());

    Headers h = page_headers(secret);
    h.emplace_back("X-Project-Hash", hash);
    // With a valid session admit_body gives nothing, so the request goes on to its body.
    EXPECT_FALSE(app->admit_body(korvane::testing::app_request(c.method, c.target, h, "")));
    Response r = call(c.method, c.target, h, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, HasSubstr(R"({"success": true, "data": {"echo": )"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, c.tool);
    // X-Project-Hash chooses the project the tool runs against.
    EXPECT_EQ(calls[0].project, hash);
  }
  // Settings are shown, not changed; nothing else of the tool routes is mirrored.
  EXPECT_EQ(call("POST", "/dashboard/api/tools/config", page_headers(secret), "{}").status, 405);
  EXPECT_EQ(call("POST", "/dashboard/api/tools/annihilate", page_headers(secret), "{}").status,
            404);

  // After sign-out the same cookie opens nothing.
  Response out = call("POST", "/dashboard/api/logout", page_headers(secret));
  // Logout answers with a cookie of Max-Age 0 and also ends the session itself, so resending the
  // old value fails.
  ASSERT_EQ(out.status, 200);
  EXPECT_THAT(std::string(out.header("Set-Cookie").value_or("")), HasSubstr("Max-Age=0"));
  EXPECT_EQ(call("GET", "/dashboard/api/tools/status", page_headers(secret)).status, 401);
}

TEST_F(DashboardTest, RequestsFromOtherPagesAreRefused) {
  const std::string secret = sign_in();
  const std::string forget = "/dashboard/api/tools/forget";
  const std::string body = R"({"memory_id": "m"})";
  // without drops every header of that name, and with puts one new value in its place. Each case
  // changes one header of an otherwise valid request.
  auto without = [&](const char* name) {
    Headers h = page_headers(secret);
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  auto with = [&](const char* name, const char* value) {
    Headers h = without(name);
    h.emplace_back(name, value);
    return h;
  };
  const std::vector<std::pair<const char*, Headers>> cases = {
      {"another port's page", with("Origin", "http://127.0.0.1:8000")},
      {"another site", with("Origin", "https://attacker.example")},
      {"an opaque origin", with("Origin", "null")},
      {"no Origin on a change", without("Origin")},
      {"no dashboard header", without("X-Korvane-Dashboard")},
      {"a same-site fetch", with("Sec-Fetch-Site", "same-site")},
      {"a cross-site fetch", with("Sec-Fetch-Site", "cross-site")},
      {"a rebound host name", with("Host", "attacker.example:19741")},
      {"no Host", without("Host")},
  };
  for (const auto& [what, headers] : cases) {
    SCOPED_TRACE(what);
    Response r = call("POST", forget, headers, body);
    // Every case must be refused with 403, get no cross-origin grant, and be refused by admit_body
    // before its body is read.
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
    EXPECT_EQ(app->admit_body(korvane::testing::app_request("POST", forget, headers, ""))->status,
              403);
  }
  // A read needs no Origin (browsers send none on same-origin GETs), but still the header.
  EXPECT_EQ(call("GET", "/dashboard/api/tools/status", without("Origin")).status, 200);
  EXPECT_EQ(
      call("GET", "/dashboard/api/tools/status", with("Origin", "https://attacker.example")).status,
      403);
  EXPECT_EQ(call("GET", "/dashboard/api/tools/status", without("X-Korvane-Dashboard")).status, 403);
  // Of all the requests above, only the accepted GET reached a tool.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "korvane_status");

  // The cross-origin layer grants nothing under /dashboard (elsewhere it still does).
  Headers preflight = {{"Host", kHost},
                       {"Origin", "http://127.0.0.1:8000"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "x-korvane-dashboard, content-type"}};
  // A preflight from another local port is refused under /dashboard with no allow headers, while
  // the ordinary tool route grants it a wildcard origin.
  Response denied = call("OPTIONS", forget, preflight);
  EXPECT_EQ(denied.status, 403);
  EXPECT_FALSE(denied.header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(denied.header("Access-Control-Allow-Headers"));
  EXPECT_EQ(call("OPTIONS", "/tools/forget", preflight).header("Access-Control-Allow-Origin"), "*");
  // Preflights call no tool.
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(DashboardTest, PagesCarryTheBrowserDefencesAndNeedASessionForData) {
  const std::string secret = sign_in();
  struct Case {
    const char* target;
    bool session;
    const char* shows;  // a text the answer holds
    const char* cache;
  };
  // Without a session, /dashboard shows the sign-in page text, and with one it shows the data
  // page. Assets are cached but revalidated with no-cache, while pages and data are no-store.
  const std::vector<Case> cases = {
      {"/", false, "korvane dashboard", "no-store"},
      {"/dashboard", false, "korvane dashboard", "no-store"},
      {"/dashboard", true, "memory-list", "no-store"},
      {"/dashboard/assets/dashboard.js", false, "X-Korvane-Dashboard", "no-cache"},
      {"/dashboard/assets/dashboard.css", false, "--navy", "no-cache"},
      {"/dashboard/api/tools/status", true, "\"echo\"", "no-store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.session ? " signed in" : ""));
    Headers h = c.session ? page_headers(secret) : Headers{{"Host", kHost}};
    Response r = call("GET", c.target, h);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.shows));
    EXPECT_EQ(r.header("Content-Security-Policy"), kCsp);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Cache-Control"), c.cache);
  }
  // The welcome page never references anything outside the daemon.
  Response welcome = call("GET", "/", {{"Host", kHost}});
  EXPECT_EQ(welcome.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(welcome.body, ::testing::Not(HasSubstr("https://")));
  // The script asset is served with a JavaScript content type.
  EXPECT_EQ(call("GET", "/dashboard/assets/dashboard.js").content_type,
            "text/javascript; charset=utf-8");
}

TEST_F(DashboardTest, AssetRoutesServeOnlyTheEmbeddedScriptAndStyleSheet) {
  // Paths as the network layer hands them over: already percent-decoded.
  for (const char* target :
       {"/dashboard/assets/../../daemon_token", "/dashboard/assets/../daemon_token",
        "/dashboard/assets/..", "/dashboard/assets/.", "/dashboard/assets/",
        "/dashboard/assets//etc/passwd", "/dashboard/assets/daemon_token",
        "/dashboard/assets/dashboard.html",  // the data page needs a session
        "/dashboard/assets/welcome.html", "/dashboard/assets/embed_assets.cmake",
        "/dashboard/assets/DASHBOARD.JS", "/dashboard/assets/dashboard.js/",
        "/dashboard/assets/dashboard.js%00.css", "/dashboard/dashboard.js",
        "/dashboard/assets/\\..\\daemon_token"}) {
    SCOPED_TRACE(target);
    // Each path must give a plain 404 that holds neither the master token nor any HTML page. Only
    // the exact names dashboard.js and dashboard.css are served.
    Response r = call("GET", target, {{"Host", kHost}});
    EXPECT_EQ(r.status, 404);
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr(master)));
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("<html")));
  }
}

}  // namespace
}  // namespace korvane::daemon
