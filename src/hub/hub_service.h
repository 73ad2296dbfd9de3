// The hub's HTTP routes: sign-in and token refresh, the sync push and pull, team pattern
// push and pull. Every route but /health and the two sign-in routes needs a live access
// token (a refusal is 401, which the client answers with one refresh); a user reaches only
// their own items and the patterns of teams they belong to. Request bodies are bounded by
// the listener; each token (and, together, the unauthenticated sign-in routes) has a
// request budget, past which the answer is 429. Log lines name the route, the status and
// the time taken, never a body or a token.
//
// Handlers run on the hub's loop; each storage call runs on the storage pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "http/http_types.h"
#include "hub/hub_store.h"

namespace korvane::hub {

struct ServiceOptions {
  // Requests per second each access token may make on average, and the burst it may make
  // at once.
  double rate_per_second = 200.0;
  double rate_burst = 2000.0;
  // The sign-in routes together (codes and refresh tokens are guessed nowhere else).
  double auth_rate_per_second = 20.0;
  double auth_burst = 100.0;
  int64_t max_pull_page = 1000;
  size_t max_items_per_push = 1000;
  size_t max_content_bytes = 1024 * 1024;
  size_t max_metadata_bytes = 16 * 1024;
  size_t max_patterns_per_push = 200;
  int64_t max_patterns_per_pull = 500;
};

class HubService {
 public:
  HubService(HubStore& store, boost::asio::thread_pool& storage_pool, ServiceOptions options = {});

  boost::asio::awaitable<http::Response> handle(http::Request request);

 private:
  struct Bucket {
    double tokens = 0.0;
    std::chrono::steady_clock::time_point last;
  };
  bool take(const std::string& key, double rate, double burst);

  boost::asio::awaitable<http::Response> route(const http::Request& request);
  boost::asio::awaitable<http::Response> login(const Json& body);
  boost::asio::awaitable<http::Response> refresh(const Json& body);
  boost::asio::awaitable<http::Response> sync_push(const User& user, const Json& body);
  boost::asio::awaitable<http::Response> sync_pull(const User& user, const Json& body);
  boost::asio::awaitable<http::Response> team_push(const User& user, const Json& body);
  boost::asio::awaitable<http::Response> team_pull(const User& user, const Json& body);

  HubStore& store_;
  boost::asio::thread_pool& pool_;
  ServiceOptions options_;
  std::unordered_map<std::string, Bucket> buckets_;  // by the token's hash; loop only
};

// The answer an authenticated route gives: {"success": false, "error": message}.
http::Response refusal(int status, const std::string& message);

}  // namespace korvane::hub
