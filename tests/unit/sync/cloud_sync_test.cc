// Cloud sync against a loopback fake backend with the real HTTP client: the push with and
// without sign-in, the single refresh on a 401, concurrent refreshes, failed answers and the
// retry queue, and that no token ever reaches a log line.
#include "sync/cloud_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/fake_http_client.h"
#include "support/log_capture.h"
#include "support/loopback_backend.h"
#include "support/run_sync.h"
#include "support/run_until.h"
#include "support/temp_home.h"
#include "sync/auth_state.h"

namespace korvane::sync {
namespace {

using testing::LoopbackBackend;
using testing::run_sync;
using testing::TestEngine;
using Answer = LoopbackBackend::Answer;
using BackendRequest = LoopbackBackend::Request;

// The tokens carry distinctive fragments, so the log test can search for partial quotes as well as
// whole tokens.
constexpr const char* kAccess = "access-AAAA-1111";
constexpr const char* kRefresh = "refresh-RRRR-1111";

// Besides tokens and user, the state holds keys such as plan and device. The refresh test checks
// that they survive a rewrite.
Json signed_in_state() {
  return Json{{"access_token", kAccess},
              {"refresh_token", kRefresh},
              {"user", {{"id", "u-1"}, {"email", "dev@example.com"}}},
              {"plan", "team"},
              {"device", {{"name", "laptop"}}}};
}

// The failure cases show that success must be the boolean true; any other shape is a failed
// answer.
Answer ok() { return {200, R"({"success": true})"}; }

// Empty when the request had no authorization header. The refresh handler uses this to reject a
// refresh that carries a bearer token.
std::string bearer(const BackendRequest& r) { return r.header("authorization"); }

// An engine whose cloud backend is `backend`, with the real (libcurl) client.
struct SyncFixture {
  // Installs the libcurl client so requests really cross the loopback socket to the fake backend.
  explicit SyncFixture(const std::string& url) : te(settings(url)) {
    te.engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
  }
  static Settings settings(const std::string& url) {
    Settings s = testing::test_settings();
    s.cloud_sync_url = url;
    return s;
  }
  std::filesystem::path home() { return te.engine->home(); }
  // Creates the home directory first, then writes the state that the sign-in checks read.
  void sign_in(const Json& state) {
    std::filesystem::create_directories(home());
    std::ofstream(home() / AUTH_FILE) << state.dump(2);
  }
  Json state() { return Json::parse(*read_file(home() / AUTH_FILE)); }
  CloudSync& cloud() { return te.engine->ext<CloudSync>(); }
  bool push(SyncItem item) { return run_sync(te.io, cloud().push_memory(std::move(item))); }
  // Runs the engine loop until `done` holds or ten seconds pass.
  template <class Pred>
  bool run_until(Pred done) {
    return testing::run_until(te.io, done);
  }
  TestEngine te;
};

// The length argument keeps the leading zero byte; without it the string would be empty. Bytes
// content is sent base64-encoded.
SyncItem memory_item(std::string content = std::string("\x00\x01\xfe\xff nonce", 10)) {
  return SyncItem{.project_hash = "0123456789abcdef",
                  .data_type = "episodic",
                  .item_id = "mem-1234567890",
                  .content = std::move(content),
                  .content_is_bytes = true,
                  .metadata = Json{{"topic_tags", {"db"}}, {"importance", 0.7}},
                  .sync_payload = std::nullopt};
}

// Covers the empty input, both padding lengths, an unpadded triple, and bytes that encode to the
// standard alphabet's two non-alphanumeric characters.
TEST(Base64Test, EncodesStandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << out;
}

// Plain http is accepted only for a loopback host. The .evil.example case shows that the whole
// host is checked, not a prefix.
TEST(BackendUrlTest, OnlyHttpsOrLoopbackHttpMayCarryTokens) {
  EXPECT_TRUE(acceptable_backend_url("https://api.example.com"));
  EXPECT_TRUE(acceptable_backend_url("http://127.0.0.1:8080"));
  EXPECT_TRUE(acceptable_backend_url("http://localhost:1"));
  EXPECT_FALSE(acceptable_backend_url("http://api.example.com"));
  EXPECT_FALSE(acceptable_backend_url("http://127.0.0.1.evil.example"));
  EXPECT_FALSE(acceptable_backend_url("ftp://127.0.0.1"));
}

TEST(CloudSyncTest, PushNeedsASignedInUser) {
  LoopbackBackend backend([](const BackendRequest&) { return ok(); });
  SyncFixture f(backend.url());

  // No state file, then a state without a user (signed in, but sync stays off).
  EXPECT_FALSE(is_signed_in(*f.te.engine));
  // Being signed in needs a state file holding an object, and sync also needs a user. A state
  // without a user is signed in, yet every push fails without sending anything.
  EXPECT_FALSE(f.push(memory_item()));
  Json no_user = signed_in_state();
  no_user.erase("user");
  f.sign_in(no_user);
  EXPECT_TRUE(is_signed_in(*f.te.engine));
  EXPECT_FALSE(sync_enabled(*f.te.engine));
  EXPECT_FALSE(f.push(memory_item()));
  f.sign_in(Json("not an object"));
  EXPECT_FALSE(is_signed_in(*f.te.engine));
  // Not one of the refused pushes reached the backend.
  EXPECT_TRUE(backend.requests().empty());

  f.sign_in(signed_in_state());
  EXPECT_EQ(current_user(*f.te.engine)->at("id"), "u-1");
  // Milliseconds since the epoch, taken before the push; the item's version must fall within a
  // minute after it.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_TRUE(f.push(memory_item()));
  SyncItem text = memory_item("{\"receipt_id\":\"r-1\"}");
  text.content_is_bytes = false;
  text.data_type = "receipt";
  EXPECT_TRUE(f.push(text));

  auto pushes = backend.requests_to("/sync/push");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].method, "POST");
  EXPECT_EQ(bearer(pushes[0]), std::string("Bearer ") + kAccess);
  EXPECT_EQ(pushes[0].header("content-type"), "application/json");
  Json body = Json::parse(pushes[0].body);
  EXPECT_EQ(body["project_hash"], "0123456789abcdef");
  ASSERT_EQ(body["items"].size(), 1u);
  const Json& item = body["items"][0];
  EXPECT_EQ(item["data_type"], "episodic");
  EXPECT_EQ(item["item_id"], "mem-1234567890");
  // Bytes content travels as base64 of the raw bytes, zero byte included.
  EXPECT_EQ(item["encrypted_content"], base64_encode(std::string("\x00\x01\xfe\xff nonce", 10)));
  EXPECT_EQ(item["metadata"], (Json{{"topic_tags", {"db"}}, {"importance", 0.7}}));
  ASSERT_TRUE(item["version"].is_number_integer());
  EXPECT_GE(item["version"].get<int64_t>(), before);
  EXPECT_LT(item["version"].get<int64_t>(), before + 60'000);
  // Text content travels unchanged.
  EXPECT_EQ(Json::parse(pushes[1].body)["items"][0]["encrypted_content"], "{\"receipt_id\":\"r-1\"}");
}

TEST(CloudSyncTest, A401IsFollowedByOneRefreshAndOneResendWithTheNewToken) {
  std::atomic<bool> reject_everything{false};
  // The refresh endpoint accepts only the original refresh token, sent without a bearer header.
  // Pushes succeed only with the rotated access token, so the first push must fail and the resend
  // must carry the new token.
  LoopbackBackend backend([&](const BackendRequest& r) -> Answer {
    if (r.path == "/auth/refresh") {
      if (Json::parse(r.body) != Json{{"refresh_token", kRefresh}} || !bearer(r).empty()) {
        return {401, "{}"};
      }
      return {200, R"({"success": true, "data": {"access_token": "access-BBBB-2222",
                       "refresh_token": "refresh-RRRR-2222", "user": {"id": "u-1", "tier": "pro"}}})"};
    }
    if (reject_everything || bearer(r) != "Bearer access-BBBB-2222") return {401, "{}"};
    return ok();
  });
  SyncFixture f(backend.url());
  f.sign_in(signed_in_state());
  ::chmod((f.home() / AUTH_FILE).c_str(), 0644);

  // One 401, one refresh, and one resend with an identical body.
  EXPECT_TRUE(f.push(memory_item()));
  auto pushes = backend.requests_to("/sync/push");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(bearer(pushes[0]), std::string("Bearer ") + kAccess);
  EXPECT_EQ(bearer(pushes[1]), "Bearer access-BBBB-2222");
  EXPECT_EQ(pushes[0].body, pushes[1].body);
  EXPECT_EQ(backend.requests_to("/auth/refresh").size(), 1u);

  // The state keeps every key the signing-in client wrote, is 0600 and carries the new tokens.
  Json state = f.state();
  EXPECT_EQ(state["access_token"], "access-BBBB-2222");
  EXPECT_EQ(state["refresh_token"], "refresh-RRRR-2222");
  EXPECT_EQ(state["user"]["tier"], "pro");
  EXPECT_EQ(state["plan"], "team");
  EXPECT_EQ(state["device"]["name"], "laptop");
  EXPECT_TRUE(state["saved_at"].get<std::string>().ends_with("+00:00"));
  struct stat st {};
  ASSERT_EQ(::stat((f.home() / AUTH_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second 401 after the refresh is not retried again: one refresh, two pushes, failure.
  reject_everything = true;
  // Restores the old tokens so the next push meets a 401 again.
  f.sign_in(signed_in_state());
  // The refresh still succeeds, but the resend's 401 ends the attempt. Two more pushes and one
  // more refresh bring the totals to 4 and 2.
  EXPECT_FALSE(f.push(memory_item()));
  EXPECT_EQ(backend.requests_to("/sync/push").size(), 4u);
  EXPECT_EQ(backend.requests_to("/auth/refresh").size(), 2u);
}

TEST(CloudSyncTest, ARefreshAnswerPastTheLimitIsARefusedRefresh) {
  // The padding alone is MAX_ANSWER_BYTES long, so with its wrapper the answer exceeds the limit.
  // It is treated as a refusal: no resend follows, and the file keeps the old access token.
  LoopbackBackend backend([&](const BackendRequest& r) -> Answer {
    if (r.path == "/auth/refresh") {
      return {200, R"({"success": true, "data": {"access_token": "access-BIG", "pad": ")" +
                       std::string(MAX_ANSWER_BYTES, 'x') + "\"}}"};
    }
    return bearer(r) == "Bearer access-BIG" ? ok() : Answer{401, "{}"};
  });
  SyncFixture f(backend.url());
  f.sign_in(signed_in_state());
  EXPECT_FALSE(f.push(memory_item()));
  EXPECT_EQ(backend.requests_to("/auth/refresh").size(), 1u);
  EXPECT_EQ(backend.requests_to("/sync/push").size(), 1u);
  EXPECT_EQ(f.state()["access_token"], kAccess);
}

TEST(CloudSyncTest, ConcurrentRefreshesSpendTheRefreshTokenOnceAndKeepTheNewest) {
  // The backend rotates refresh tokens: each one is good for exactly one refresh. The first
  // pushes are held until both arrived, so both meet a 401 with the same old token.
  std::mutex m;
  std::condition_variable both_here;
  int arrivals = 0;
  std::string current_refresh = kRefresh;
  int issued = 0;
  // Each refresh token works once and is then replaced. Pushes with the original access token wait
  // under the lock until both have arrived, and wait_for releases the mutex meanwhile so the
  // second can enter. Both then fail holding the same refresh token, and a second refresh would be
  // refused, so both succeeding after one refresh means the two failures shared it.
  LoopbackBackend backend([&](const BackendRequest& r) -> Answer {
    std::unique_lock<std::mutex> lock(m);
    if (r.path == "/auth/refresh") {
      if (Json::parse(r.body)["refresh_token"] != current_refresh) return {401, "{}"};
      ++issued;
      current_refresh = "refresh-new-" + std::to_string(issued);
      Json data{{"access_token", "access-new-" + std::to_string(issued)},
                {"refresh_token", current_refresh}};
      return {200, Json{{"success", true}, {"data", data}}.dump()};
    }
    if (bearer(r) == std::string("Bearer ") + kAccess) {
      ++arrivals;
      both_here.notify_all();
      // The five-second bound keeps a stuck client from hanging the test; a lone push gets its 401
      // once the wait runs out.
      both_here.wait_for(lock, std::chrono::seconds(5), [&] { return arrivals >= 2; });
      return {401, "{}"};
    }
    return bearer(r).starts_with("Bearer access-new-") ? ok() : Answer{401, "{}"};
  });
  SyncFixture f(backend.url());
  f.sign_in(signed_in_state());

  int done = 0, succeeded = 0;
  for (int i = 0; i < 2; ++i) {
    // Both pushes are spawned before the loop runs, so they proceed interleaved on it.
    boost::asio::co_spawn(f.te.io, f.cloud().push_memory(memory_item()),
                          [&](std::exception_ptr, bool ok) {
                            ++done;
                            succeeded += ok ? 1 : 0;
                          });
  }
  ASSERT_TRUE(f.run_until([&] { return done == 2; }));
  EXPECT_EQ(succeeded, 2);
  EXPECT_EQ(backend.requests_to("/auth/refresh").size(), 1u);
  // The file holds the refresh token issued last.
  EXPECT_EQ(f.state()["refresh_token"], current_refresh);
  EXPECT_EQ(f.state()["access_token"], "access-new-1");
}

TEST(CloudSyncTest, FailedAnswersAreFailuresAndWaitInTheRetryQueue) {
  struct Case {
    const char* name;
    Answer answer;
  };
  // Each case is one way an answer fails: a bad status, a non-JSON body, a success key that is
  // missing, false or not a boolean, a refused refresh, or an oversized body.
  const std::vector<Case> cases = {
      {"server error", {500, R"({"success": true})"}},
      {"not JSON", {200, "<html>busy</html>"}},
      {"no success key", {200, R"({"ok": true})"}},
      {"success false", {200, R"({"success": false})"}},
      {"success not a boolean", {200, R"({"success": "yes"})"}},
      {"refresh refused", {401, "{}"}},
      // A success past the answer limit is cut off there, never read whole.
      {"answer past the limit",
       {200, R"({"success": true, "pad": ")" + std::string(MAX_ANSWER_BYTES, 'x') + "\"}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> healthy{false};
    // Every path, the refresh included, returns the case's answer until healthy turns it into
    // plain success.
    LoopbackBackend backend(
        [&](const BackendRequest&) { return healthy ? ok() : c.answer; });
    SyncFixture f(backend.url());
    f.sign_in(signed_in_state());
    EXPECT_FALSE(f.push(memory_item()));

    // In the background the failure is queued, then sent again once the backend recovers.
    f.cloud().set_retry_interval(std::chrono::milliseconds(20));
    f.cloud().push_memory_background(memory_item());
    // The background push fails the same way and waits as one pending item. After healthy is set,
    // a retry sends it and the queue empties.
    ASSERT_TRUE(f.run_until([&] { return f.cloud().pending() == 1; }));
    healthy = true;
    ASSERT_TRUE(f.run_until([&] { return f.cloud().pending() == 0; }));
    auto pushes = backend.requests_to("/sync/push");
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(Json::parse(pushes.back().body)["items"][0]["item_id"], "mem-1234567890");
  }
}

// Timed: the quiet gap is a span of time, and the stores must come faster than it.
TEST(CloudSyncTimingTest, PushesWaitForAQuietMomentThenGoInOrder) {
  LoopbackBackend backend([](const BackendRequest&) { return ok(); });
  SyncFixture f(backend.url());
  f.sign_in(signed_in_state());
  // The 400 ms gap outlasts the four 50 ms spacings, so every push is still held when the loop of
  // stores ends.
  f.cloud().set_quiet_gap(std::chrono::milliseconds(400));
  // Stores every 50 ms: none of their pushes goes while they keep coming.
  for (int i = 0; i < 4; ++i) {
    SyncItem item = memory_item();
    item.item_id = "mem-" + std::to_string(i);
    f.cloud().push_memory_background(item);
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    // Runs the engine loop rather than sleeping, so any push the gap allowed would actually go out
    // meanwhile.
    f.run_until([&] { return std::chrono::steady_clock::now() >= next; });
  }
  EXPECT_TRUE(backend.requests_to("/sync/push").empty());
  EXPECT_EQ(f.cloud().outbound(), 4u);
  // Once stores stop and the gap passes, all four go out in the order they were stored.
  ASSERT_TRUE(f.run_until([&] { return backend.requests_to("/sync/push").size() == 4; }));
  const auto pushes = backend.requests_to("/sync/push");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Json::parse(pushes[static_cast<size_t>(i)].body)["items"][0]["item_id"],
              "mem-" + std::to_string(i));
  }
  EXPECT_EQ(f.cloud().outbound(), 0u);
}

TEST(CloudSyncTest, UnreachableBackendAndSignOutEndTheRetries) {
  std::string url;
  {
    // The backend is destroyed at the end of this block, leaving a URL where nothing listens.
    LoopbackBackend closed([](const BackendRequest&) { return ok(); });
    url = closed.url();
  }
  SyncFixture f(url);
  f.sign_in(signed_in_state());
  EXPECT_FALSE(f.push(memory_item()));  // nothing listens there any more
  f.cloud().set_retry_interval(std::chrono::milliseconds(20));
  f.cloud().push_memory_background(memory_item());
  ASSERT_TRUE(f.run_until([&] { return f.cloud().pending() == 1; }));
  // Signing out drops what waits instead of sending it later under another account.
  std::filesystem::remove(f.home() / AUTH_FILE);
  // The queue empties after the sign-out even though the backend never came back.
  ASSERT_TRUE(f.run_until([&] { return f.cloud().pending() == 0; }));
}

TEST(CloudSyncTest, BackendUrlWithoutTlsToAnotherHostIsNeverContacted) {
  // Plain http to a host that is not loopback must be refused before any request is made.
  SyncFixture f("http://192.0.2.1:9");  // a documentation address: must not be dialled
  // A client that records what it is asked to send: nothing may reach it.
  auto recorder = std::make_unique<testing::FakeHttpClient>();
  testing::FakeHttpClient* sent = recorder.get();
  // The recording client replaces the real one, so any request would be counted instead of
  // dialled.
  f.te.engine->set_service<HttpClient>(std::move(recorder));
  f.sign_in(signed_in_state());
  testing::LogCapture logs("korvane.sync.cloud_sync");
  // Debug level, so that the refusal is captured whatever level it is logged at.
  get_logger("korvane.sync.cloud_sync")->set_level(spdlog::level::debug);
  EXPECT_FALSE(f.push(memory_item()));
  EXPECT_EQ(sent->calls(), 0u);
  // The refusal names https as the requirement.
  EXPECT_NE(logs.text().find("must use https"), std::string::npos) << logs.text();
}

TEST(CloudSyncTest, NoTokenReachesAnyLogLine) {
  // This backend echoes the tokens in its error bodies, so any log line quoting an answer would
  // leak them.
  LoopbackBackend backend([](const BackendRequest& r) -> Answer {
    if (r.path == "/auth/refresh") return {500, std::string(R"({"echo": ")") + kRefresh + "\"}"};
    return {401, std::string(R"({"detail": "bad token )") + kAccess + "\"}"};
  });
  SyncFixture f(backend.url());
  for (const char* name : {"korvane.sync.cloud_sync", "korvane.sync.auth"}) {
    get_logger(name)->set_level(spdlog::level::debug);
  }
  testing::LogCapture sync_log("korvane.sync.cloud_sync");
  testing::LogCapture auth_log("korvane.sync.auth");

  f.sign_in(signed_in_state());
  EXPECT_FALSE(f.push(memory_item()));  // 401, refused refresh
  // A state file broken in the middle of a token: the parser's complaint would quote it.
  std::ofstream(f.home() / AUTH_FILE) << R"({"access_token": ")" << kAccess << R"(", "refresh_token": )"
                                      << kRefresh;
  // This push fails on the unreadable state file, whose parse error must not reach the log with
  // its text.
  EXPECT_FALSE(f.push(memory_item()));
  // A good refresh writes both tokens to the file, never to the log.
  LoopbackBackend good([](const BackendRequest& r) -> Answer {
    if (r.path == "/auth/refresh") {
      return {200, R"({"success": true, "data": {"access_token": "access-ZZZZ-9", "refresh_token": "refresh-ZZZZ-9"}})"};
    }
    return r.header("authorization") == "Bearer access-ZZZZ-9" ? ok() : Answer{401, "{}"};
  });
  // A second backend whose refresh succeeds, so new tokens pass through the code that saves them.
  SyncFixture g(good.url());
  g.sign_in(signed_in_state());
  EXPECT_TRUE(g.push(memory_item()));

  const std::string text = sync_log.text() + auth_log.text();
  // A non-empty log shows the captures recorded something, so the search below is not vacuous.
  EXPECT_FALSE(text.empty());
  // The four-letter fragments also catch a token that was cut short or partly masked.
  for (const char* secret :
       {kAccess, kRefresh, "access-ZZZZ-9", "refresh-ZZZZ-9", "AAAA", "RRRR", "ZZZZ"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

}  // namespace
}  // namespace korvane::sync
