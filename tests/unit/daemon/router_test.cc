#include "daemon/router.h"

#include <gtest/gtest.h>

namespace korvane::daemon {
namespace {

namespace asio = boost::asio;

// The tests here only check whether match found a handler; none is ever called.
Handler named(int id, std::vector<int>* calls) {
  return [id, calls](RequestContext&) -> asio::awaitable<Response> {
    calls->push_back(id);
    co_return Response{};
  };
}

TEST(RouterTest, MatchesExactParameterAndPrefixRoutes) {
  std::vector<int> calls;
  Router r;
  r.add("GET", "/health", named(1, &calls));
  r.add("DELETE", "/auth/session/{session_id}", named(2, &calls));
  r.add("POST", "/auth/session", named(3, &calls));
  r.add("POST", "/tools/*", named(4, &calls));
  r.add("GET", "/tools/*", named(5, &calls));

  auto m = r.match("GET", "/health");
  ASSERT_TRUE(m.handler);
  // A GET route also answers HEAD.
  EXPECT_TRUE(r.match("HEAD", "/health").handler);

  m = r.match("DELETE", "/auth/session/abc123");
  ASSERT_TRUE(m.handler);
  EXPECT_EQ(m.params.at("session_id"), "abc123");
  EXPECT_FALSE(r.match("DELETE", "/auth/session/").handler);
  EXPECT_FALSE(r.match("DELETE", "/auth/session/a/b").handler);

  m = r.match("POST", "/tools/remember");
  ASSERT_TRUE(m.handler);
  EXPECT_EQ(m.rest, "remember");
  m = r.match("GET", "/tools/a/b");
  ASSERT_TRUE(m.handler);
  EXPECT_EQ(m.rest, "a/b");
  // The prefix route needs a rest after "/tools/", and the prefix must end at a segment boundary.
  EXPECT_FALSE(r.match("POST", "/tools").path_known);
  EXPECT_FALSE(r.match("POST", "/toolsx/a").path_known);
}

TEST(RouterTest, TellsUnknownPathsFromWrongMethods) {
  std::vector<int> calls;
  Router r;
  r.add("POST", "/auth/session", named(1, &calls));
  r.add("GET", "/health", named(2, &calls));
  auto m = r.match("GET", "/auth/session");
  EXPECT_FALSE(m.handler);
  EXPECT_TRUE(m.path_known);
  // The path is known but only POST is registered there.
  EXPECT_EQ(m.allowed, std::vector<std::string>{"POST"});
  m = r.match("GET", "/nope");
  EXPECT_FALSE(m.handler);
  EXPECT_FALSE(m.path_known);
  EXPECT_FALSE(r.match("GET", "/").path_known);
  // A path without a leading slash matches no route.
  EXPECT_FALSE(r.match("GET", "health").path_known);
}

}  // namespace
}  // namespace korvane::daemon
