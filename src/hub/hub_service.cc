/*
 * Turns each hub HTTP request into a JSON response. handle times and logs the request and turns
 * any std::exception thrown below it into a 503. route checks the method and body, applies a rate
 * bucket and, for the sync and team routes, resolves the Bearer token to a user before dispatching
 * to one handler. Each handler validates its fields, then sends its storage calls to the pool
 * through run_on_pool, one at a time, awaiting each result. The bucket map is shared by every
 * request and is read and written without a lock.
 */
#include "hub/hub_service.h"

#include <algorithm>
#include <exception>

#include "base/async.h"
#include "base/ids.h"
#include "base/log.h"

namespace korvane::hub {

namespace asio = boost::asio;

namespace {

// Both sign-in routes draw from this single shared key in the same map that holds the per-token
// buckets, so all unauthenticated attempts share one budget.
constexpr const char* kAuthBucket = "\x01sign-in";

// Succeeds only for a string of 1 to max_size bytes. out is written before the size check, so on a
// false return it may still hold the rejected text.
bool text_field(const Json& body, const char* key, std::string& out, size_t max_size) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return !out.empty() && out.size() <= max_size;
}

// Accepts ASCII letters, digits, '-', '_' and '.'. The cast to unsigned char keeps bytes above 127
// valid for isalnum. An empty string passes, so callers check length with text_field first.
bool plain_name(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

http::Response ok(Json data) {
  return http::Response::json(200, Json{{"success", true}, {"data", std::move(data)}});
}

Json user_json(const User& user) { return Json{{"id", user.id}, {"email", user.email}}; }

Json tokens_json(const Tokens& tokens) {
  return Json{{"access_token", tokens.access_token},
              {"refresh_token", tokens.refresh_token},
              {"expires_in", tokens.expires_in},
              {"user", user_json(tokens.user)},
              {"sync_salt", tokens.user.sync_salt}};
}

// Everything after the 7-byte "Bearer " prefix is the token. The prefix match is case-sensitive,
// and an empty token or one over 256 bytes counts as absent.
std::optional<std::string> bearer_of(const http::Request& request) {
  auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  std::string token(header->substr(7));
  if (token.empty() || token.size() > 256) return std::nullopt;
  return token;
}

}  // namespace

// The error shape every route uses, including the unauthenticated ones.
http::Response refusal(int status, const std::string& message) {
  return http::Response::json(status, Json{{"success", false}, {"error", message}});
}

HubService::HubService(HubStore& store, asio::thread_pool& storage_pool, ServiceOptions options)
    : store_(store), pool_(storage_pool), options_(options) {}

// Token bucket: a new key starts full at burst and is charged one token. Each later call first
// refills elapsed * rate, capped at burst. With rate 20 and burst 100, an empty bucket idle for
// 0.5 s holds 10 tokens and can take 10 more requests.
bool HubService::take(const std::string& key, double rate, double burst) {
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(burst, b.tokens + elapsed * rate);
    b.last = now;
  }
  // A call that is refused still refreshes `last`, so the refill it just added is kept.
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  // Full buckets carry nothing worth keeping: the map stays as large as the busy tokens.
  if (buckets_.size() > 10000) {
    // Drops entries idle long enough to have refilled to burst, which are the same as a fresh
    // bucket. With rate 200 and burst 2000, that is 10 s idle.
    std::erase_if(buckets_, [&](const auto& entry) {
      return std::chrono::duration<double>(now - entry.second.last).count() * rate >= burst;
    });
  }
  return true;
}

asio::awaitable<http::Response> HubService::handle(http::Request request) {
  const auto started = std::chrono::steady_clock::now();
  http::Response response;
  try {
    // Refusals are returned rather than thrown, so only storage or other runtime failures reach
    // the catch.
    response = co_await route(request);
  } catch (const std::exception& e) {
    named_logger<"korvane.hub.service">()->error("{} {}: storage failed: {}", request.method,
                                                 request.path, e.what());
    response = refusal(503, "storage unavailable");
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  named_logger<"korvane.hub.service">()->debug("{} {} {} {:.1f} ms", request.method, request.path,
                                               response.status, ms);
  co_return response;
}

asio::awaitable<http::Response> HubService::route(const http::Request& request) {
  // /health answers any method without a body, a token or a bucket.
  if (request.path == "/health") {
    co_return http::Response::json(200, Json{{"status", "ok"}});
  }
  if (request.method != "POST") co_return refusal(405, "method not allowed");
  Json body;
  if (!request.parse_body(body) || !body.is_object()) {
    co_return refusal(400, "the body must be a JSON object");
  }
  // The sign-in bucket is charged before the fields are read, so malformed attempts also use up
  // the budget.
  if (request.path == "/auth/login" || request.path == "/auth/refresh") {
    if (!take(kAuthBucket, options_.auth_rate_per_second, options_.auth_burst)) {
      co_return refusal(429, "too many requests");
    }
    if (request.path == "/auth/login") co_return co_await login(body);
    co_return co_await refresh(body);
  }
  const bool known = request.path == "/sync/push" || request.path == "/sync/pull" ||
                     request.path == "/team/push" || request.path == "/team/pull";
  // Unknown paths get 404 before any token is asked for.
  if (!known) co_return refusal(404, "not found");

  std::optional<std::string> token = bearer_of(request);
  if (!token) co_return refusal(401, "not signed in");
  // The bucket is keyed by the token's hash, so the raw token is never kept in the map. It is
  // charged before the database lookup, so invalid tokens also spend their budget.
  const std::string token_key = sha256_hex(*token);
  if (!take(token_key, options_.rate_per_second, options_.rate_burst)) {
    co_return refusal(429, "too many requests");
  }
  // The token is copied into the job because the job runs on a pool thread while this coroutine is
  // suspended.
  auto lookup = [this, t = *token] { return store_.authenticate(t); };
  std::optional<User> user = co_await run_on_pool(pool_, lookup);
  if (!user) co_return refusal(401, "the access token is not valid");

  if (request.path == "/sync/push") co_return co_await sync_push(*user, body);
  if (request.path == "/sync/pull") co_return co_await sync_pull(*user, body);
  if (request.path == "/team/push") co_return co_await team_push(*user, body);
  // Only /team/pull can remain, since `known` admits exactly four paths.
  co_return co_await team_pull(*user, body);
}

asio::awaitable<http::Response> HubService::login(const Json& body) {
  std::string email, code;
  // Email is capped at 320 bytes and code at 256. The log line below names only the user id.
  if (!text_field(body, "email", email, 320) || !text_field(body, "code", code, 256)) {
    co_return refusal(400, "email and code are required");
  }
  auto job = [this, email, code] { return store_.sign_in(email, code); };
  std::optional<Tokens> tokens = co_await run_on_pool(pool_, job);
  if (!tokens) co_return refusal(401, "the sign-in code is not valid");
  named_logger<"korvane.hub.service">()->info("Signed in user {}", tokens->user.id);
  co_return ok(tokens_json(*tokens));
}

asio::awaitable<http::Response> HubService::refresh(const Json& body) {
  std::string refresh_token;
  if (!text_field(body, "refresh_token", refresh_token, 256)) {
    co_return refusal(400, "refresh_token is required");
  }
  auto job = [this, refresh_token] { return store_.refresh(refresh_token); };
  std::optional<Tokens> tokens = co_await run_on_pool(pool_, job);
  if (!tokens) co_return refusal(401, "the refresh token is not valid");
  co_return ok(tokens_json(*tokens));
}

asio::awaitable<http::Response> HubService::sync_push(const User& user, const Json& body) {
  std::string project_hash;
  // project_hash is limited to 1 to 128 characters from plain_name's set.
  if (!text_field(body, "project_hash", project_hash, 128) || !plain_name(project_hash)) {
    co_return refusal(400, "project_hash must be a short name");
  }
  auto items = body.find("items");
  if (items == body.end() || !items->is_array() || items->empty() ||
      items->size() > options_.max_items_per_push) {
    co_return refusal(400, "items must be a list of 1 to " +
                               std::to_string(options_.max_items_per_push) + " items");
  }
  std::vector<SyncItem> parsed;
  parsed.reserve(items->size());
  // Every item is checked before anything is written, so one bad item refuses the whole push and
  // the store is never called.
  for (const Json& item : *items) {
    if (!item.is_object()) co_return refusal(400, "each item must be an object");
    SyncItem s;
    // The 16-byte cap runs before the list check. All four allowed names fit within it.
    if (!text_field(item, "data_type", s.data_type, 16) ||
        (s.data_type != "episodic" && s.data_type != "semantic" && s.data_type != "receipt" &&
         s.data_type != "config")) {
      co_return refusal(400, "data_type must be episodic, semantic, receipt or config");
    }
    if (!text_field(item, "item_id", s.item_id, 200)) {
      co_return refusal(400, "item_id must be a text of 1 to 200 characters");
    }
    auto content = item.find("encrypted_content");
    if (content == item.end() || !content->is_string() ||
        content->get_ref<const std::string&>().size() > options_.max_content_bytes) {
      co_return refusal(400, "encrypted_content must be a text within the size limit");
    }
    s.content = content->get<std::string>();
    auto metadata = item.find("metadata");
    if (metadata != item.end() && !metadata->is_object()) {
      co_return refusal(400, "metadata must be an object");
    }
    // Metadata is stored compactly serialised, and an absent field becomes "{}". The size limit
    // applies to that serialised text, not to the request bytes.
    s.metadata = metadata == item.end() ? "{}" : py_dumps(*metadata, {.compact = true});
    if (s.metadata.size() > options_.max_metadata_bytes) {
      co_return refusal(400, "metadata is over the size limit");
    }
    auto version = item.find("version");
    // Only non-negative integers pass. The store keeps a write only when this version is above the
    // stored one.
    if (version == item.end() || !version->is_number_integer() || version->get<int64_t>() < 0) {
      co_return refusal(400, "version must be a whole number");
    }
    s.version = version->get<int64_t>();
    parsed.push_back(std::move(s));
  }
  auto job = [this, id = user.id, project_hash, parsed = std::move(parsed)] {
    return store_.push(id, project_hash, parsed);
  };
  const int64_t written = co_await run_on_pool(pool_, job);
  // accepted counts the items sent, while written counts the rows the store changed. Items whose
  // version is not newer are accepted but not written.
  co_return http::Response::json(
      200, Json{{"success", true}, {"accepted", items->size()}, {"written", written}});
}

asio::awaitable<http::Response> HubService::sync_pull(const User& user, const Json& body) {
  std::string project_hash;
  if (!text_field(body, "project_hash", project_hash, 128) || !plain_name(project_hash)) {
    co_return refusal(400, "project_hash must be a short name");
  }
  // An empty cursor means starting from the beginning of the feed. Anything the store cannot parse
  // also starts from the beginning.
  std::string cursor = body.value("cursor", std::string());
  if (cursor.size() > 64) co_return refusal(400, "cursor is malformed");
  int64_t limit = options_.max_pull_page;
  // A missing or non-integer limit gives the full page. An integer is clamped, so with
  // max_pull_page 1000, 5000 becomes 1000 and 0 becomes 1.
  if (auto l = body.find("limit"); l != body.end() && l->is_number_integer()) {
    limit = std::clamp<int64_t>(l->get<int64_t>(), 1, options_.max_pull_page);
  }
  auto job = [this, id = user.id, project_hash, cursor, limit] {
    return store_.pull(id, project_hash, cursor, limit);
  };
  PullPage page = co_await run_on_pool(pool_, job);
  Json items = Json::array();
  for (SyncItem& item : page.items) {
    Json metadata;
    // Stored metadata that fails to parse is sent back as an empty object instead of failing the
    // page.
    if (!py_loads(item.metadata, metadata)) metadata = Json::object();
    items.push_back(Json{{"data_type", std::move(item.data_type)},
                         {"item_id", std::move(item.item_id)},
                         {"encrypted_content", std::move(item.content)},
                         {"metadata", std::move(metadata)},
                         {"version", item.version}});
  }
  co_return ok(Json{{"items", std::move(items)}, {"cursor", page.cursor}, {"more", page.more}});
}

asio::awaitable<http::Response> HubService::team_push(const User& user, const Json& body) {
  std::string team;
  if (!text_field(body, "team_id", team, 200)) co_return refusal(400, "team_id is required");
  // An empty list passes and results in a store call that writes nothing.
  auto patterns = body.find("patterns");
  if (patterns == body.end() || !patterns->is_array() ||
      patterns->size() > options_.max_patterns_per_push) {
    co_return refusal(400, "patterns must be a list of at most " +
                               std::to_string(options_.max_patterns_per_push));
  }
  std::vector<TeamPattern> parsed;
  for (const Json& p : *patterns) {
    if (!p.is_object()) co_return refusal(400, "each pattern must be an object");
    TeamPattern t;
    // A pattern with missing, empty or over-4000-byte text is skipped silently. A non-object or a
    // missing confidence refuses the whole request.
    if (!text_field(p, "pattern", t.pattern, 4000)) continue;  // nothing to share
    auto conf = p.find("confidence");
    if (conf == p.end() || !conf->is_number()) co_return refusal(400, "confidence is required");
    // Out-of-range confidences are clamped rather than refused, so 1.7 is stored as 1.0 and -0.2
    // as 0.0.
    t.confidence = std::clamp(conf->get<double>(), 0.0, 1.0);
    if (auto n = p.find("source_count"); n != p.end() && n->is_number_integer()) {
      // A negative source_count becomes 0. A missing or non-integer value leaves TeamPattern's
      // default.
      t.source_count = std::max<int64_t>(0, n->get<int64_t>());
    }
    if (auto tags = p.find("topic_tags"); tags != p.end() && tags->is_array()) {
      for (const Json& tag : *tags) {
        // Tags that are not strings or exceed 200 bytes are dropped, and tags past the 50th are
        // ignored.
        if (tag.is_string() && tag.get_ref<const std::string&>().size() <= 200 &&
            t.topic_tags.size() < 50) {
          t.topic_tags.push_back(tag.get<std::string>());
        }
      }
    }
    parsed.push_back(std::move(t));
  }
  auto member = [this, id = user.id, team] { return store_.is_member(id, team); };
  // Membership is checked only after the body has been parsed, so a malformed body gets 400 even
  // from a non-member.
  if (!co_await run_on_pool(pool_, member)) {
    co_return refusal(403, "not a member of team " + team);
  }
  // accepted counts the patterns that survived parsing, not the number sent.
  const size_t accepted = parsed.size();
  auto job = [this, id = user.id, team, parsed = std::move(parsed)] {
    return store_.push_patterns(id, team, parsed);
  };
  const int64_t written = co_await run_on_pool(pool_, job);
  co_return ok(Json{{"team_id", team}, {"accepted", accepted}, {"written", written}});
}

asio::awaitable<http::Response> HubService::team_pull(const User& user, const Json& body) {
  std::string team;
  if (!text_field(body, "team_id", team, 200)) co_return refusal(400, "team_id is required");
  auto member = [this, id = user.id, team] { return store_.is_member(id, team); };
  if (!co_await run_on_pool(pool_, member)) {
    co_return refusal(403, "not a member of team " + team);
  }
  // Returns at most max_patterns_per_pull patterns, in the order the store returns them.
  auto job = [this, team] { return store_.team_patterns(team, options_.max_patterns_per_pull); };
  std::vector<TeamPattern> patterns = co_await run_on_pool(pool_, job);
  Json out = Json::array();
  for (TeamPattern& p : patterns) {
    out.push_back(Json{{"pattern", std::move(p.pattern)},
                       {"topic_tags", std::move(p.topic_tags)},
                       {"confidence", p.confidence},
                       {"source_count", p.source_count}});
  }
  co_return ok(Json{{"team_id", team}, {"patterns", std::move(out)}});
}

}  // namespace korvane::hub
