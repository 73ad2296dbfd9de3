/*
 * Ties this process's agent identity to the registry. start_discovery records the id, product and
 * project, registers on the worker pool, and only then starts the recurring heartbeat task;
 * stop_discovery stops that task before deleting the row. Every registry call is wrapped in a
 * lambda that captures its inputs by value plus a pointer to the registry, and run_on_pool runs it
 * off the loop while the coroutine waits. The peer queries pass the stored project hash and id as
 * filters, so their answers depend on whether discovery has started.
 */
#include "agents/discovery.h"

#include "base/async.h"
#include "base/log.h"
#include "base/process_identity.h"
#include "foundation/background_tasks.h"
#include "foundation/engine.h"
#include "foundation/seams.h"

namespace korvane::agents {

namespace asio = boost::asio;

Discovery::Discovery(Engine& engine) : engine_(engine), registry_(engine) {}

asio::awaitable<std::string> Discovery::start_discovery(
    std::string product_type, int64_t port, std::string project_hash, std::string project_name,
    std::optional<std::vector<std::string>> capabilities, std::string version) {
  // The id is stored and the old token cleared before awaiting, so registered() is false during
  // registration and after a failed one.
  agent_id_ = make_agent_id(product_type, engine_random(engine_));
  auth_token_.reset();
  product_type_ = product_type;
  project_hash_ = project_hash;

  AgentRegistry* registry = &registry_;
  // Arguments are copied into the lambda because it runs on a pool thread while this coroutine is
  // suspended; only the registry is shared, by pointer, and it lives as long as this object.
  auto job = [registry, id = *agent_id_, product_type, port, project_hash, project_name,
              capabilities, version] {
    return registry->register_agent(id, product_type, current_pid(), port, project_hash,
                                    project_name, capabilities, version);
  };
  auth_token_ = co_await run_on_pool(engine_.pool(), job);

  // Started only after registration has returned, so a failed registration leaves no heartbeat.
  // The task captures this, so it must be stopped through stop_discovery before the object goes.
  engine_tasks(engine_).every(HEARTBEAT_TASK, heartbeat_interval_,
                              [this]() -> asio::awaitable<void> { co_await heartbeat_once(); });
  named_logger<"korvane.cap.discovery">()->info("Discovery started: {} (port {})", *agent_id_,
                                                port);
  co_return *auth_token_;
}

asio::awaitable<void> Discovery::heartbeat_once() {
  std::string failure;
  try {
    AgentRegistry* registry = &registry_;
    // The id is read on the loop and copied, so the pool job never touches members that
    // stop_discovery resets.
    std::optional<std::string> id = agent_id_;
    auto job = [registry, id] {
      if (id) registry->heartbeat(*id);
      // The sweep runs even without an id, so a process that is not registered still clears dead
      // rows.
      registry->cleanup_stale(STALE_AGE_SECONDS);
    };
    co_await run_on_pool(engine_.pool(), job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    named_logger<"korvane.cap.discovery">()->warn("Heartbeat error: {}", failure);
}

asio::awaitable<void> Discovery::stop_discovery() {
  // Awaiting the stop first keeps a heartbeat from running after the row has been deleted.
  co_await engine_tasks(engine_).stop(HEARTBEAT_TASK);
  if (agent_id_) {
    std::string failure;
    try {
      AgentRegistry* registry = &registry_;
      auto job = [registry, id = *agent_id_] { registry->deregister_agent(id); };
      co_await run_on_pool(engine_.pool(), job);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty())
      named_logger<"korvane.cap.discovery">()->warn("Failed to deregister: {}", failure);
  }
  // Cleared even when deregistering failed, so the process counts as not registered either way.
  agent_id_.reset();
  auth_token_.reset();
  named_logger<"korvane.cap.discovery">()->info("Discovery stopped");
}

std::optional<std::string> Discovery::project_filter(bool same_project_only) const {
  if (!same_project_only) return std::nullopt;
  // When same_project_only is set but no hash is stored, this is nullopt, and get_peers then
  // returns every project.
  return project_hash_;
}

asio::awaitable<std::vector<AgentRecord>> Discovery::get_peer_agents(bool same_project_only) {
  AgentRegistry* registry = &registry_;
  // agent_id_ is nullopt before start, in which case no row is excluded.
  auto job = [registry, filter = project_filter(same_project_only), self = agent_id_] {
    return registry->get_peers(filter, self);
  };
  co_return co_await run_on_pool(engine_.pool(), job);
}

asio::awaitable<std::vector<AgentRecord>> Discovery::get_all_agents(bool same_project_only) {
  AgentRegistry* registry = &registry_;
  auto job = [registry, filter = project_filter(same_project_only)] {
    return registry->get_peers(filter, std::nullopt);
  };
  co_return co_await run_on_pool(engine_.pool(), job);
}

asio::awaitable<std::optional<AgentRecord>> Discovery::get_self_info() {
  if (!agent_id_) co_return std::nullopt;
  AgentRegistry* registry = &registry_;
  auto job = [registry, id = *agent_id_] { return registry->get_agent_info(id); };
  co_return co_await run_on_pool(engine_.pool(), job);
}

}  // namespace korvane::agents
