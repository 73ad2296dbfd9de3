/*
 * Tests agent discovery as an engine extension: registering the running process, its heartbeat
 * task, peer queries and deregistration. Each test runs coroutines to completion on the
 * TestEngine's io context through run_sync. Sibling engines share the same home, and so the same
 * registry file, to stand for other instances. Workspace paths decide which of them share a
 * project hash. The last test breaks the registry path to see what state a failed start leaves
 * behind.
 */
#include "agents/discovery.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/process_identity.h"
#include "foundation/background_tasks.h"
#include "support/run_sync.h"
#include "unit/agents/agents_fixture.h"

namespace korvane::agents {
namespace {

using testing::run_sync;

// Reduces records to their agent ids so whole lists can be compared in order.
std::vector<std::string> ids(const std::vector<AgentRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.agent_id);
  return out;
}

TEST(DiscoveryTest, LifecycleFromRegistrationToDeregistration) {
  testing::TestEngine t;
  Discovery& discovery = t.engine->ext<Discovery>();
  const std::string hash = t.engine->default_project_hash();
  // Returns the new access token. The trailing arguments set the project name and version that
  // get_self_info later reports.
  std::string token = run_sync(
      t.io, discovery.start_discovery("vscode", 4100, hash, "demo", std::nullopt, "0.8.0"));

  ASSERT_TRUE(discovery.registered());
  std::string id = *discovery.get_current_agent_id();
  // The generated id has the same 15-character form that make_agent_id produces for "vscode".
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(discovery.get_current_auth_token(), token);
  EXPECT_EQ(discovery.get_current_project_hash(), hash);
  // A successful start also launches the heartbeat task under the engine's background tasks.
  EXPECT_TRUE(engine_tasks(*t.engine).running(HEARTBEAT_TASK));
  auto self = run_sync(t.io, discovery.get_self_info());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, current_pid());
  EXPECT_EQ(self->port, 4100);
  EXPECT_EQ(self->project_name, "demo");
  EXPECT_EQ(self->version, "0.8.0");
  EXPECT_TRUE(discovery.registry().verify_peer(id, token));
  // The peer list leaves out this process's own record, while get_all_agents includes it.
  EXPECT_TRUE(run_sync(t.io, discovery.get_peer_agents()).empty());
  EXPECT_EQ(ids(run_sync(t.io, discovery.get_all_agents())), std::vector<std::string>{id});

  // Stopping removes the registry row, clears id and token and ends the heartbeat task.
  run_sync(t.io, discovery.stop_discovery());
  EXPECT_FALSE(discovery.get_current_agent_id());
  EXPECT_FALSE(discovery.get_current_auth_token());
  EXPECT_EQ(discovery.get_current_product_type(), "vscode");  // stays
  EXPECT_FALSE(run_sync(t.io, discovery.get_self_info()));
  EXPECT_FALSE(discovery.registry().get_agent_info(id));
  EXPECT_FALSE(engine_tasks(*t.engine).running(HEARTBEAT_TASK));

  // Starting again makes a new identity.
  run_sync(t.io, discovery.start_discovery("vscode", 4100, hash));
  EXPECT_NE(*discovery.get_current_agent_id(), id);
  run_sync(t.io, discovery.stop_discovery());
}

TEST(DiscoveryTest, PeersOfOneProjectAndAProcessThatNeverRegistered) {
  testing::TestEngine t;
  auto same = testing::sibling_engine(t);
  // The first sibling uses the default workspace, so it shares the test engine's project hash;
  // "elsewhere" gives a different one.
  auto other = testing::sibling_engine(t, "elsewhere");
  Discovery& a = t.engine->ext<Discovery>();
  Discovery& b = same->ext<Discovery>();
  Discovery& c = other->ext<Discovery>();
  run_sync(t.io, a.start_discovery("vscode", 1, t.engine->default_project_hash()));
  run_sync(t.io, b.start_discovery("desktop", 2, same->default_project_hash()));
  run_sync(t.io, c.start_discovery("browser", 3, other->default_project_hash()));

  EXPECT_EQ(ids(run_sync(t.io, a.get_peer_agents())),
            std::vector<std::string>{*b.get_current_agent_id()});
  // Passing false drops the project filter, so both b and c count as peers of a.
  EXPECT_EQ(run_sync(t.io, a.get_peer_agents(false)).size(), 2u);

  // A process without an identity sees every live agent and has no record of its own.
  auto bystander = testing::sibling_engine(t);
  Discovery& d = bystander->ext<Discovery>();
  // With no agent id of its own there is nothing to leave out, so all three registered agents are
  // listed.
  EXPECT_EQ(run_sync(t.io, d.get_peer_agents()).size(), 3u);
  EXPECT_FALSE(run_sync(t.io, d.get_self_info()));

  for (Discovery* x : {&a, &b, &c}) run_sync(t.io, x->stop_discovery());
}

TEST(DiscoveryTest, HeartbeatRefreshesTheEntryAndAFailedRegistrationLeavesNoToken) {
  testing::TestEngine t;
  Discovery& discovery = t.engine->ext<Discovery>();
  // A short interval lets several heartbeats happen within the 200 ms wait below.
  discovery.set_heartbeat_interval(std::chrono::milliseconds(20));
  run_sync(t.io, discovery.start_discovery("vscode", 0, t.engine->default_project_hash()));
  const std::string first = run_sync(t.io, discovery.get_self_info())->last_heartbeat;
  // The wait is an awaited timer on t.io, which runs the engine's tasks, so the heartbeat
  // coroutine runs meanwhile.
  run_sync(t.io, [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(t.io, std::chrono::milliseconds(200));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }());
  // Timestamps in one ISO format compare in time order as strings, so a later heartbeat sorts
  // higher.
  EXPECT_GT(run_sync(t.io, discovery.get_self_info())->last_heartbeat, first);
  run_sync(t.io, discovery.stop_discovery());

  // A registry path that cannot be a file: registration fails, the identity stays partial.
  testing::TestEngine broken;
  Discovery& failing = broken.engine->ext<Discovery>();
  // A directory at the registry file's path makes opening the database fail.
  std::filesystem::create_directories(failing.registry().path());
  EXPECT_ANY_THROW(run_sync(broken.io, failing.start_discovery("vscode", 0, "0123456789abcdef")));
  // The agent id is made before registration is tried, so it survives the failure while the token,
  // the registered flag and the heartbeat task do not.
  EXPECT_TRUE(failing.get_current_agent_id());
  EXPECT_FALSE(failing.get_current_auth_token());
  EXPECT_FALSE(failing.registered());
  EXPECT_FALSE(engine_tasks(*broken.engine).running(HEARTBEAT_TASK));
}

}  // namespace
}  // namespace korvane::agents
