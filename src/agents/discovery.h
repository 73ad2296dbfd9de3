// Discovery: this process's own life in the agent registry. It registers the process as an
// agent when the host starts its cross-agent side, keeps the entry fresh with a heartbeat
// every 15 seconds (which also sweeps dead entries), answers who the peers are, and
// deregisters at shut-down. It holds the process-wide agent identity (id, access token,
// product type, project hash) that the peer protocol, the agent bridge and the cross-agent
// tool read; a process has at most one identity at a time.
//
// An engine extension (`engine.ext<Discovery>()`), engine loop only. Registry work runs on
// the engine's worker pool, so a busy registry file never holds up the loop. The heartbeat
// is the engine's background task "agents.heartbeat".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_registry.h"

namespace korvane {
class Engine;
}

namespace korvane::agents {

inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{15};
inline constexpr const char* HEARTBEAT_TASK = "agents.heartbeat";

class Discovery {
 public:
  explicit Discovery(Engine& engine);
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Makes a fresh agent id ("<product>-<8 hex>") and stores it with the product type and
  // project hash, registers this process (its pid, `port`, ...) and starts the heartbeat.
  // Logs "Discovery started: <id> (port <port>)" and returns the access token.
  // A registration failure throws; the id, product type and project hash then stay set
  // without a token or a heartbeat, and the process counts as not registered.
  boost::asio::awaitable<std::string> start_discovery(
      std::string product_type, int64_t port, std::string project_hash,
      std::string project_name = "",
      std::optional<std::vector<std::string>> capabilities = std::nullopt,
      std::string version = "");
  // Stops the heartbeat (waiting for it), deregisters (a failure is logged "Failed to
  // deregister: ..."), clears the id and the token (the product type and project hash
  // stay) and logs "Discovery stopped". Never throws.
  boost::asio::awaitable<void> stop_discovery();

  std::optional<std::string> get_current_agent_id() const { return agent_id_; }
  std::optional<std::string> get_current_auth_token() const { return auth_token_; }
  std::optional<std::string> get_current_product_type() const { return product_type_; }
  std::optional<std::string> get_current_project_hash() const { return project_hash_; }
  // An agent id and a token are held (registration succeeded and no stop since).
  bool registered() const { return agent_id_.has_value() && auth_token_.has_value(); }

  // The live agents other than this one, of this agent's project when `same_project_only`
  // (every project before discovery started, since no hash is stored then).
  boost::asio::awaitable<std::vector<AgentRecord>> get_peer_agents(bool same_project_only = true);
  // The same, this agent included.
  boost::asio::awaitable<std::vector<AgentRecord>> get_all_agents(bool same_project_only = true);
  // This agent's registry record, or nullopt without an agent id or entry.
  boost::asio::awaitable<std::optional<AgentRecord>> get_self_info();

  // One heartbeat cycle: the heartbeat of this agent (when it has an id), then the stale
  // clean-up. Failures are logged "Heartbeat error: ..." and never thrown.
  boost::asio::awaitable<void> heartbeat_once();

  // The heartbeat interval of the next start_discovery (tests and benchmarks shorten it).
  void set_heartbeat_interval(std::chrono::steady_clock::duration interval) {
    heartbeat_interval_ = interval;
  }

  AgentRegistry& registry() { return registry_; }

 private:
  std::optional<std::string> project_filter(bool same_project_only) const;

  Engine& engine_;
  AgentRegistry registry_;
  std::optional<std::string> agent_id_;
  std::optional<std::string> auth_token_;
  std::optional<std::string> product_type_;
  std::optional<std::string> project_hash_;
  std::chrono::steady_clock::duration heartbeat_interval_ = HEARTBEAT_INTERVAL;
};

}  // namespace korvane::agents
