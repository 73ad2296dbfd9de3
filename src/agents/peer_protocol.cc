#include "agents/peer_protocol.h"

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

PeerProtocol::PeerProtocol(Engine& engine) : engine_(engine) {}

asio::awaitable<Json> PeerProtocol::post_json(const std::string& url, const Json& body,
                                              double timeout_seconds) {
  HttpClient* client = engine_.find_service<HttpClient>();
  if (!client) {
    named_logger<"korvane.cap.protocol">()->debug("HTTP POST to {} failed: no HTTP client", url);
    co_return Json::object();
  }
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = py_dumps(body);
  request.timeout_seconds = timeout_seconds;
  request.max_body_bytes = kMaxPeerAnswerBytes;
  auto job = [client, &request] { return client->perform(request); };
  HttpResponse response = co_await run_on_pool(engine_.pool(), job);
  if (!response.error.empty()) {
    named_logger<"korvane.cap.protocol">()->debug("HTTP POST to {} failed: {}", url,
                                                  response.error);
    co_return Json::object();
  }
  Json answer;
  if (!py_loads(response.body, answer) || !answer.is_object()) {
    named_logger<"korvane.cap.protocol">()->debug(
        "HTTP POST to {} failed: answer is not a JSON object (status {})", url, response.status);
    co_return Json::object();
  }
  auto success = answer.find("success");
  if (success == answer.end() || !success->is_boolean() || !success->get<bool>()) {
    co_return Json::object();
  }
  auto data = answer.find("data");
  if (data == answer.end()) co_return answer;
  co_return *data;
}

asio::awaitable<std::vector<AgentRecord>> PeerProtocol::contactable_peers() {
  std::vector<AgentRecord> peers = co_await engine_.ext<Discovery>().get_peer_agents(true);
  const auto now = engine_.clock().wall_now();
  std::vector<AgentRecord> out;
  for (AgentRecord& peer : peers) {
    if (is_contactable(peer, now)) out.push_back(std::move(peer));
  }
  co_return out;
}

asio::awaitable<Json> PeerProtocol::query_peer(const AgentRecord& peer, const std::string& query,
                                               const std::optional<std::vector<std::string>>& tiers,
                                               int64_t max_results) {
  Discovery& discovery = engine_.ext<Discovery>();
  if (!discovery.registered()) co_return Json{{"error", "Agent not registered"}};
  if (peer.port <= 0) co_return Json{{"error", "Peer has no HTTP port"}};
  Json body{{"query", query},
            {"tiers", tiers ? *tiers : DEFAULT_PEER_TIERS},
            {"max_results", max_results},
            {"source_agent_id", *discovery.get_current_agent_id()},
            {"auth_token", *discovery.get_current_auth_token()}};
  Json answer =
      co_await post_json(peer_base_url(peer.port) + "/agent/recall", body, RECALL_TIMEOUT_SECONDS);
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
  if (!engine_.ext<Discovery>().registered()) co_return answers;
  std::vector<AgentRecord> peers = co_await contactable_peers();
  for (const AgentRecord& peer : peers) {
    if (target_product && *target_product != "all" && peer.product_type != *target_product) {
      continue;
    }
    std::string failure;
    try {
      Json answer = co_await query_peer(peer, query, tiers, max_results);
      if (answer.is_object() && !answer.empty() && !answer.contains("error")) {
        answers.push_back(std::move(answer));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty())
      named_logger<"korvane.cap.protocol">()->warn("Peer query failed for {}: {}", peer.agent_id,
                                                   failure);
  }
  co_return answers;
}

asio::awaitable<int> PeerProtocol::notify_peers(const std::string& notification_type,
                                                const Json& data) {
  Discovery& discovery = engine_.ext<Discovery>();
  if (!discovery.registered()) co_return 0;
  std::vector<AgentRecord> peers = co_await contactable_peers();
  int sent = 0;
  for (const AgentRecord& peer : peers) {
    if (peer.port <= 0) continue;
    if (!discovery.registered()) break;  // stopped while notifying
    Json body{{"source_agent_id", *discovery.get_current_agent_id()},
              {"auth_token", *discovery.get_current_auth_token()},
              {"from_product", discovery.get_current_product_type().value_or("")},
              {"notification_type", notification_type},
              {"data", data}};
    co_await post_json(peer_base_url(peer.port) + "/agent/notify", body, NOTIFY_TIMEOUT_SECONDS);
    ++sent;
  }
  co_return sent;
}

}  // namespace korvane::agents
