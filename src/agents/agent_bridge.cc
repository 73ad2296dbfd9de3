/*
 * Answers the loopback HTTP endpoints through which peer agents of the same project recall from,
 * or notify, this instance. handle is the single entry point. It rejects a foreign Host header,
 * routes on path and method, parses POST bodies, and turns exceptions into the success/error
 * envelope. Both POST handlers first authenticate the caller against the registry on the engine's
 * pool. The recall handler then calls the injected recall function and records a ledger receipt;
 * the notification handler publishes an event. port_ is set once by start_bridge and then read by
 * every Host check.
 */
#include "agents/agent_bridge.h"

#include "agents/discovery.h"
#include "agents/peer_protocol.h"
#include "base/async.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"
#include "foundation/engine.h"
#include "foundation/events.h"
#include "ledger/ledger.h"

namespace korvane::agents {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

Response success(const Json& data) {
  Json env = Json::object();
  env["success"] = true;
  env["data"] = data;
  return Response::json(200, env);
}

Response failure(int status, const std::string& error) {
  Json env = Json::object();
  env["success"] = false;
  env["error"] = error;
  return Response::json(status, env);
}

// An absent member or one of another type yields "", so a body without an id or token still
// reaches verification, with empty strings.
std::string text_member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string now_iso(Engine& engine) {
  return iso_format(DateTime::from_system(engine.clock().wall_now()));
}

}  // namespace

AgentBridge::AgentBridge(Engine& engine, asio::io_context& io, Project& project, RecallFn recall,
                         AgentBridgeOptions options)
    : engine_(engine), io_(io), project_(project), recall_(std::move(recall)), options_(options) {}

AgentBridge::~AgentBridge() = default;

uint16_t AgentBridge::start_bridge() {
  http::ServerLimits limits;
  limits.body_limit = options_.body_limit;
  limits.max_connections = options_.max_connections;
  limits.io_timeout = options_.io_timeout;
  // The buffered-body cap is derived from the body limit: the default 1 MiB limit allows 8 MiB
  // buffered across requests.
  limits.max_buffered_body_bytes = options_.body_limit * 8;
  server_ = std::make_unique<http::HttpServer>(
      io_, [this](Request request) { return handle(std::move(request)); }, limits);
  // Port 0: the system picks a free port and the server holds it from that moment, so the
  // port entered in the registry is the one this server listens on.
  server_->listen(0);
  // port_ must be recorded before requests arrive, because host_allowed compares the Host header
  // against it.
  port_ = server_->port();
  named_logger<"korvane.cap.bridge">()->info("Agent bridge started on port {}", port_);
  return port_;
}

asio::awaitable<void> AgentBridge::stop() {
  // Before start_bridge there is no server, so this returns at once. A stop failure is only logged
  // at debug level.
  if (!server_) co_return;
  try {
    co_await server_->stop();
  } catch (const std::exception& e) {
    named_logger<"korvane.cap.bridge">()->debug("Agent bridge stop failed: {}", e.what());
  }
}

bool AgentBridge::host_allowed(const Request& request) const {
  auto host = request.header("host");
  if (!host) return false;
  const std::string port = std::to_string(port_);
  return *host == "127.0.0.1:" + port || *host == "localhost:" + port;
}

asio::awaitable<AgentRecord> AgentBridge::authenticate(const Json& body) {
  AgentRegistry* registry = &engine_.ext<Discovery>().registry();
  // The id and token are copied into the job, so it owns them while it runs on the pool off the
  // engine loop.
  auto job = [registry, id = text_member(body, "source_agent_id"),
              token = text_member(body, "auth_token")] {
    return registry->verify_peer_record(id, token);
  };
  std::optional<AgentRecord> caller = co_await run_on_pool(engine_.pool(), job);
  // A peer recalls only within its own project: its registry row must name this project.
  if (!caller || caller->project_hash != project_.hash()) throw AuthenticationError();
  co_return *caller;
}

asio::awaitable<Json> AgentBridge::handle_cross_recall(const Json& body) {
  AgentRecord caller = co_await authenticate(body);
  Discovery& discovery = engine_.ext<Discovery>();

  Json arguments = Json::object();
  // Missing members take defaults: an empty query, DEFAULT_PEER_TIERS and 5 results. Present
  // members are passed through whatever their JSON type.
  arguments["query"] = body.contains("query") ? body["query"] : Json("");
  arguments["tiers"] = body.contains("tiers") ? body["tiers"] : Json(DEFAULT_PEER_TIERS);
  arguments["max_results"] = body.contains("max_results") ? body["max_results"] : Json(5);
  Json result = co_await recall_(arguments);
  // A non-object answer is wrapped as {"result": ...} so that provenance and receipt_id can be
  // added as members.
  if (!result.is_object()) result = Json{{"result", result}};

  const std::string serving = discovery.get_current_agent_id().value_or("");
  result["provenance"] = Json{{"source_product", discovery.get_current_product_type().value_or("")},
                              {"source_agent_id", serving},
                              {"served_at", now_iso(engine_)}};

  // A non-string query is hashed and measured as "", giving a zero query_length.
  const std::string query =
      arguments["query"].is_string() ? arguments["query"].get<std::string>() : "";
  Json count = result.contains("total_results") ? result["total_results"] : Json(0);
  // A receipt failure does not fail the recall: the answer simply lacks receipt_id, and the
  // failure is logged after the catch.
  std::string receipt_failure;
  try {
    DecisionReceiptModel receipt = create_receipt(
        project_,
        {.receipt_type = "cross_agent_query",
         .context_hash = sha256_hex(query).substr(0, 16),
         .metadata = Json{{"querying_agent", caller.agent_id},
                          {"serving_agent", serving},
                          // The query text stays out of the ledger, which
                          // outlives an annihilation.
                          {"query_length", cp_len(query)},
                          {"results_count", count}},
         .source_agent_id = caller.agent_id,
         .target_agent_id = serving.empty() ? std::nullopt : std::optional<std::string>(serving)});
    result["receipt_id"] = receipt.id;
  } catch (const std::exception& e) {
    receipt_failure = e.what();
  }
  if (!receipt_failure.empty()) {
    named_logger<"korvane.cap.bridge">()->warn("Failed to create cross-agent receipt: {}",
                                               receipt_failure);
  }
  co_return result;
}

asio::awaitable<Json> AgentBridge::handle_notification(const Json& body) {
  AgentRecord caller = co_await authenticate(body);
  // The sender is who the registry says the caller is, never what the body claims.
  const std::string from_product = caller.product_type.empty() ? "unknown" : caller.product_type;
  std::string type = text_member(body, "notification_type");
  if (type.empty()) type = "unknown";
  Json data = body.contains("data") ? body["data"] : Json::object();
  publish_event(engine_, event_type::PEER_NOTIFICATION,
                Json{{"from_agent", caller.agent_id},
                     {"from_product", from_product},
                     {"notification_type", type},
                     {"data", std::move(data)},
                     {"received_at", now_iso(engine_)}},
                EventTime::none, CROSS_AGENT_CHANNEL);
  named_logger<"korvane.cap.bridge">()->info("Peer notification from {} ({}): {}", caller.agent_id,
                                             from_product, type);
  co_return Json{{"received", true}};
}

asio::awaitable<Response> AgentBridge::handle(Request request) {
  // The Host check comes before routing, so a foreign Host gets 403 even for an unknown path.
  if (!host_allowed(request)) co_return failure(403, "Forbidden host");
  const std::string& path = request.path;
  // HEAD is routed exactly like GET.
  const bool get = request.method == "GET" || request.method == "HEAD";
  const bool post = request.method == "POST";
  Discovery& discovery = engine_.ext<Discovery>();
  std::string error;
  try {
    if (path == "/health" && get) {
      co_return success(Json{{"status", "ok"},
                             {"product", discovery.get_current_product_type().value_or("vscode")},
                             {"protocol", "cap"}});
    }
    if (path == "/agent/info" && get) {
      std::optional<AgentRecord> self = co_await discovery.get_self_info();
      // 503 covers two cases: this instance is not registered, or it is registered but has no self
      // record.
      if (!discovery.registered() || !self) co_return failure(503, NOT_REGISTERED);
      co_return success(self->to_json());
    }
    if (path == "/agent/peers" && get) {
      std::vector<AgentRecord> peers = co_await discovery.get_peer_agents(false);
      Json list = Json::array();
      for (const AgentRecord& r : peers) {
        list.push_back(r.to_json());
      }
      co_return success(list);
    }
    if ((path == "/agent/recall" || path == "/agent/notify") && post) {
      Json body;
      if (!request.parse_body(body) || !body.is_object()) {
        co_return failure(400, "Request body must be a JSON object");
      }
      try {
        // (One co_await per statement: GCC 12 mis-builds a co_await inside ?:.)
        Json data;
        if (path == "/agent/recall") {
          data = co_await handle_cross_recall(body);
        } else {
          data = co_await handle_notification(body);
        }
        co_return success(data);
      } catch (const AuthenticationError& e) {
        error = e.what();
      }
      co_return failure(403, error);
    }
    // A known path reached with the wrong method gets 405; any other path gets 404.
    if (path == "/health" || path == "/agent/info" || path == "/agent/peers" ||
        path == "/agent/recall" || path == "/agent/notify") {
      co_return failure(405, "Method Not Allowed");
    }
    co_return failure(404, "Not Found");
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  // Recall failures get their own log line; every other path logs the method and path with the
  // message.
  if (path == "/agent/recall") {
    named_logger<"korvane.cap.bridge">()->error("Cross-agent recall error: {}", error);
  } else {
    named_logger<"korvane.cap.bridge">()->error("Agent bridge error on {} {}: {}", request.method,
                                                path, error);
  }
  co_return failure(500, error);
}

}  // namespace korvane::agents
