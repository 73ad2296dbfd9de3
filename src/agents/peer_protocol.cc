/*
 * Sends this agent's recall queries and notifications to peer agents over HTTP, on the loopback
 * port each registered peer gives. Each call gets the contactable peers through Discovery, builds
 * JSON POST requests carrying this agent's id and token, and hands them to perform_all.
 * perform_all runs the blocking HttpClient calls on a private thread pool and waits on the loop
 * until every answer is in or a deadline passes. answer_of reduces each response to its data
 * object or to an empty object, so a failed, late or refused peer looks the same as no answer.
 * Notifications use their own pool and a shared counter that caps how many may be waiting at once.
 */
#include "agents/peer_protocol.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "agents/discovery.h"
#include "base/async.h"
#include "base/http_client.h"
#include "base/log.h"
#include "foundation/engine.h"

namespace korvane::agents {

namespace asio = boost::asio;

// The longest answer read from a peer (a recall's memories); longer ones are cut off there
// and count as no answer.
constexpr size_t kMaxPeerAnswerBytes = 16 * 1024 * 1024;

std::string peer_base_url(int64_t port) { return "http://127.0.0.1:" + std::to_string(port); }

namespace {

// The answer of a POST, as post_json gives it.
Json answer_of(const std::string& url, const HttpResponse& response) {
  if (!response.error.empty()) {
    named_logger<"korvane.cap.protocol">()->debug("HTTP POST to {} failed: {}", url,
                                                  response.error);
    return Json::object();
  }
  Json answer;
  if (!py_loads(response.body, answer) || !answer.is_object()) {
    named_logger<"korvane.cap.protocol">()->debug(
        "HTTP POST to {} failed: answer is not a JSON object (status {})", url, response.status);
    return Json::object();
  }
  // Anything other than a boolean true success counts as no answer. With success, the data member
  // is unwrapped, so {"success": true, "data": {"memories": []}} gives {"memories": []}, while a
  // success object without data is returned whole.
  auto success = answer.find("success");
  if (success == answer.end() || !success->is_boolean() || !success->get<bool>()) {
    return Json::object();
  }
  auto data = answer.find("data");
  if (data == answer.end()) return answer;
  return *data;
}

HttpRequest post_request(const std::string& url, const Json& body, double timeout_seconds) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = py_dumps(body);
  request.timeout_seconds = timeout_seconds;
  request.max_body_bytes = kMaxPeerAnswerBytes;
  return request;
}

// What perform_all collects: a response per request and the count still out. Touched on
// the engine loop only; it holds no I/O object, so a request still out when the loop ends
// leaves nothing behind that needs the loop.
struct Gathering {
  explicit Gathering(size_t n) : results(n), left(n) {}
  std::vector<std::optional<HttpResponse>> results;
  size_t left;
};

// One request on `pool`, its response recorded on the loop.
asio::awaitable<void> perform_one(std::shared_ptr<Gathering> gathering, size_t i,
                                  asio::thread_pool* pool, HttpClient* client,
                                  HttpRequest request, std::function<void()> on_done) {
  // The job catches its own failures and turns them into a status-0 response carrying the message,
  // so an exception never crosses back into the loop. The references to request and on_done stay
  // valid because this coroutine frame waits for the job.
  auto job = [client, &request, &on_done] {
    HttpResponse response;
    try {
      response = client->perform(request);
    } catch (const std::exception& e) {
      response = HttpResponse{0, "", e.what()};
    }
    // on_done runs after every request, failed or not, and before the response is recorded;
    // notify_peers relies on this to release its queue slot.
    if (on_done) on_done();
    return response;
  };
  HttpResponse response = co_await run_on_pool(*pool, job);
  // Written after the job resumes here, so results and left change only on the loop, where
  // perform_all reads them.
  gathering->results[i] = std::move(response);
  --gathering->left;
}

// How often perform_all looks whether every answer is in.
constexpr auto kGatherStep = std::chrono::milliseconds(10);

// Performs every request on `pool` at once and gives the responses that came back within
// `deadline_seconds`, by position (nothing for the others: they finish in the background
// and are dropped). `on_done` runs on the pool after each request, answered or not.
asio::awaitable<std::vector<std::optional<HttpResponse>>> perform_all(
    asio::thread_pool& pool, HttpClient* client, std::vector<HttpRequest> requests,
    double deadline_seconds, std::function<void()> on_done) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with every perform_one, so it outlives this call when answers arrive after the
  // deadline.
  auto gathering = std::make_shared<Gathering>(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    // Each request is spawned detached, so all of them run at once on the pool while this
    // coroutine watches the clock.
    asio::co_spawn(executor,
                   perform_one(gathering, i, &pool, client, std::move(requests[i]), on_done),
                   asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(deadline_seconds * 1000));
  asio::steady_timer step(executor);
  while (gathering->left > 0 && std::chrono::steady_clock::now() < deadline) {
    step.expires_after(kGatherStep);
    boost::system::error_code ec;
    // A timer error is ignored and the loop checks the count and the clock again, so the wait ends
    // at most one step after the last answer or the deadline.
    co_await step.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Returns a copy, so a response that lands after this point does not appear in it.
  co_return gathering->results;
}

}  // namespace

// Executors of the blocking peer calls; their threads are joined when the protocol goes.
struct PeerProtocol::Executors {
  // Recalls and notifications have separate pools, so a backlog of slow notifications does not
  // delay recalls.
  asio::thread_pool recall{PEER_RECALL_THREADS};
  asio::thread_pool notify{PEER_NOTIFY_THREADS};
  // Counts the notification requests queued or running; each request's done callback holds its own
  // reference to it.
  std::shared_ptr<std::atomic<int>> notify_waiting = std::make_shared<std::atomic<int>>(0);
};

PeerProtocol::PeerProtocol(Engine& engine)
    : engine_(engine), executors_(std::make_unique<Executors>()) {}

PeerProtocol::~PeerProtocol() {
  // Joining waits for every request still on the pools, including those that perform_all stopped
  // waiting for.
  executors_->recall.join();
  executors_->notify.join();
}

asio::awaitable<Json> PeerProtocol::post_json(const std::string& url, const Json& body,
                                              double timeout_seconds) {
  HttpClient* client = engine_.find_service<HttpClient>();
  // Without an HTTP client the call answers an empty object, the same as a failed post.
  if (!client) {
    named_logger<"korvane.cap.protocol">()->debug("HTTP POST to {} failed: no HTTP client", url);
    co_return Json::object();
  }
  std::vector<HttpRequest> requests;
  requests.push_back(post_request(url, body, timeout_seconds));
  // Named before the co_await: GCC 12 destroys temporaries made inside a co_await
  // expression twice.
  std::function<void()> nothing;
  // The deadline is the request timeout plus a margin, so the client's own timeout normally ends a
  // silent request before the loop gives up on it.
  auto call = perform_all(executors_->recall, client, std::move(requests),
                          timeout_seconds + PEER_DEADLINE_MARGIN_SECONDS, nothing);
  auto responses = co_await std::move(call);
  if (!responses[0]) {
    named_logger<"korvane.cap.protocol">()->debug("HTTP POST to {} failed: no answer in time", url);
    co_return Json::object();
  }
  co_return answer_of(url, *responses[0]);
}

asio::awaitable<std::vector<AgentRecord>> PeerProtocol::contactable_peers() {
  std::vector<AgentRecord> peers = co_await engine_.ext<Discovery>().get_peer_agents(true);
  const auto now = engine_.clock().wall_now();
  std::vector<AgentRecord> out;
  for (AgentRecord& peer : peers) {
    // Besides the registry's project filter and the exclusion of self, each peer must have a
    // recent heartbeat and a live process at this moment.
    if (is_contactable(peer, now)) out.push_back(std::move(peer));
  }
  co_return out;
}

asio::awaitable<Json> PeerProtocol::query_peer(const AgentRecord& peer, const std::string& query,
                                               const std::optional<std::vector<std::string>>& tiers,
                                               int64_t max_results) {
  Discovery& discovery = engine_.ext<Discovery>();
  // Registration is checked first because the body dereferences the current id and token.
  if (!discovery.registered()) co_return Json{{"error", "Agent not registered"}};
  if (peer.port <= 0) co_return Json{{"error", "Peer has no HTTP port"}};
  Json body{{"query", query},
            {"tiers", tiers ? *tiers : DEFAULT_PEER_TIERS},
            {"max_results", max_results},
            {"source_agent_id", *discovery.get_current_agent_id()},
            {"auth_token", *discovery.get_current_auth_token()}};
  Json answer =
      co_await post_json(peer_base_url(peer.port) + "/agent/recall", body, RECALL_TIMEOUT_SECONDS);
  // Only a non-empty answer is tagged with the peer's product and id; an empty one stays empty, so
  // callers can tell there was no answer.
  if (answer.is_object() && !answer.empty()) {
    answer["source_product"] = peer.product_type.empty() ? "unknown" : peer.product_type;
    answer["source_agent_id"] = peer.agent_id.empty() ? "unknown" : peer.agent_id;
  }
  co_return answer;
}

asio::awaitable<std::vector<Json>> PeerProtocol::query_all_peers(
    const std::string& query, const std::optional<std::vector<std::string>>& tiers,
    int64_t max_results, const std::optional<std::string>& target_product) {
  std::vector<Json> answers;
  Discovery& discovery = engine_.ext<Discovery>();
  if (!discovery.registered()) co_return answers;
  std::vector<AgentRecord> peers = co_await contactable_peers();
  std::erase_if(peers, [&](const AgentRecord& peer) {
    // No target, or "all", keeps every product; otherwise only peers of exactly that product type
    // stay.
    return target_product && *target_product != "all" && peer.product_type != *target_product;
  });
  HttpClient* client = engine_.find_service<HttpClient>();
  // Checked again because discovery may have stopped while contactable_peers was awaited, which
  // clears the id and token used below.
  if (peers.empty() || !discovery.registered()) co_return answers;

  // Asked all at once: N silent peers cost one time-out, not N.
  std::vector<const AgentRecord*> asked;
  std::vector<HttpRequest> requests;
  for (const AgentRecord& peer : peers) {
    if (peer.port <= 0) {
      named_logger<"korvane.cap.protocol">()->warn(
          "Peer query failed for {}: Peer has no HTTP port", peer.agent_id);
      continue;
    }
    Json body{{"query", query},
              {"tiers", tiers ? *tiers : DEFAULT_PEER_TIERS},
              {"max_results", max_results},
              {"source_agent_id", *discovery.get_current_agent_id()},
              {"auth_token", *discovery.get_current_auth_token()}};
    // asked holds pointers into peers, which does not change after this point, and keeps the same
    // positions as requests, so responses[i] belongs to asked[i].
    asked.push_back(&peer);
    requests.push_back(
        post_request(peer_base_url(peer.port) + "/agent/recall", body, RECALL_TIMEOUT_SECONDS));
  }
  if (!client) {
    named_logger<"korvane.cap.protocol">()->debug("Peer recall skipped: no HTTP client");
    co_return answers;
  }
  std::vector<std::string> urls;
  // The URLs are saved for logging because the requests are moved into perform_all.
  for (const HttpRequest& r : requests) urls.push_back(r.url);
  std::function<void()> nothing;
  auto call = perform_all(executors_->recall, client, std::move(requests),
                          RECALL_TIMEOUT_SECONDS + PEER_DEADLINE_MARGIN_SECONDS, nothing);
  auto responses = co_await std::move(call);
  for (size_t i = 0; i < asked.size(); ++i) {
    const AgentRecord& peer = *asked[i];
    if (!responses[i]) {
      named_logger<"korvane.cap.protocol">()->debug("HTTP POST to {} failed: no answer in time",
                                                    urls[i]);
      continue;
    }
    Json answer = answer_of(urls[i], *responses[i]);
    // Failed, empty and error answers are dropped, so the result holds only useful answers, in the
    // registry's newest-registration order.
    if (!answer.is_object() || answer.empty() || answer.contains("error")) continue;
    answer["source_product"] = peer.product_type.empty() ? "unknown" : peer.product_type;
    answer["source_agent_id"] = peer.agent_id.empty() ? "unknown" : peer.agent_id;
    answers.push_back(std::move(answer));
  }
  co_return answers;
}

asio::awaitable<int> PeerProtocol::notify_peers(const std::string& notification_type,
                                                const Json& data) {
  Discovery& discovery = engine_.ext<Discovery>();
  if (!discovery.registered()) co_return 0;
  std::vector<AgentRecord> peers = co_await contactable_peers();
  if (!discovery.registered()) co_return 0;  // stopped meanwhile
  HttpClient* client = engine_.find_service<HttpClient>();
  std::vector<HttpRequest> requests;
  std::shared_ptr<std::atomic<int>> waiting = executors_->notify_waiting;
  for (const AgentRecord& peer : peers) {
    if (peer.port <= 0) continue;
    // The counter spans all calls. With the counter one below the cap and three peers, the first
    // request is queued and the other two are dropped with a warning.
    if (waiting->load() >= NOTIFY_QUEUE_CAP) {
      named_logger<"korvane.cap.protocol">()->warn(
          "Notification to {} dropped: {} notifications already waiting", peer.agent_id,
          NOTIFY_QUEUE_CAP);
      continue;
    }
    // The slot is taken on the loop when the request is built, and released by done on the pool
    // when the request ends, answered or not, even after the deadline.
    ++*waiting;
    Json body{{"source_agent_id", *discovery.get_current_agent_id()},
              {"auth_token", *discovery.get_current_auth_token()},
              {"from_product", discovery.get_current_product_type().value_or("")},
              {"notification_type", notification_type},
              {"data", data}};
    requests.push_back(
        post_request(peer_base_url(peer.port) + "/agent/notify", body, NOTIFY_TIMEOUT_SECONDS));
  }
  // This counts requests sent, not peers that accepted them.
  const int sent = static_cast<int>(requests.size());
  if (sent == 0) co_return 0;
  if (!client) {
    *waiting -= sent;
    co_return sent;  // the posts "failed" at once, as post_json answers without a client
  }
  std::function<void()> done = [waiting] { --*waiting; };
  auto call = perform_all(executors_->notify, client, std::move(requests),
                          NOTIFY_TIMEOUT_SECONDS + PEER_DEADLINE_MARGIN_SECONDS, done);
  // The responses are not read; the call only waits until all answers are in or the deadline
  // passes.
  co_await std::move(call);
  co_return sent;
}

}  // namespace korvane::agents
