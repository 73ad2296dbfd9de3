/*
 * Tests the agent registry, a SQLite file under a temporary home, and the process-identity helpers
 * it relies on. Each fixture test gets a fresh TempDir, a FakeClock that the registry takes its
 * time from, and a registry built over both. Helpers register agents with a fixed port and count
 * rows over a separate connection. Tests change rows through raw SQL to plant old or garbled
 * heartbeats and unreadable capability JSON. They then check registration, token verification,
 * stale cleanup, peer listing, contactability and file permissions.
 */
#include "agents/agent_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process_identity.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"
#include "unit/agents/agents_fixture.h"

namespace korvane::agents {
namespace {

using testing::FakeClock;
using testing::TempDir;

// Two distinct project hashes, so peer listing can be filtered by project.
constexpr const char* kProject = "0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210";

class AgentRegistryTest : public ::testing::Test {
 protected:
  // The registry file sits in the .korvane directory of the temp dir, which is the directory whose
  // mode the permissions test checks.
  AgentRegistryTest() : registry_(tmp_.path() / ".korvane" / REGISTRY_FILE, clock_) {}

  // Registers with port 4000 and returns the access token that registration hands back, which the
  // verification tests compare against.
  std::string add(const std::string& id, long pid, const std::string& project = kProject,
                  const std::string& product = "vscode") {
    return registry_.register_agent(id, product, pid, 4000, project);
  }
  int rows() {
    // Opens its own connection instead of using the registry, so the count reflects what is
    // actually stored in the file.
    auto db = Db::open(registry_.path().string(), 5000);
    return static_cast<int>(*db->query_int("SELECT COUNT(*) FROM agents"));
  }

  // Declared before registry_ together with clock_, so both are constructed before the registry's
  // initializer uses them; moving them below registry_ would pass it unconstructed members.
  TempDir tmp_;
  FakeClock clock_;
  AgentRegistry registry_;
};

TEST(ProcessIdentityTest, IdsTokensAndLiveness) {
  SystemRandom random;
  std::string id = make_agent_id("vscode", random);
  // 15 characters are the 7 of "vscode-" plus 8 lowercase hex digits, which the next two checks
  // confirm.
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(id.substr(0, 7), "vscode-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << id;

  std::string a = new_access_token(), b = new_access_token();
  // 43 characters in the URL-safe alphabet is the unpadded base64 length of 32 bytes; two calls
  // must differ.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << a;
  // Python's base64.urlsafe_b64encode(...).rstrip(b"=") on bytes that use both extra letters.
  const unsigned char bytes[] = {0xfb, 0xff, 0xbf, 0x01};
  EXPECT_EQ(base64_url_nopad(bytes, 4), "-_-_AQ");

  EXPECT_TRUE(is_process_alive(current_pid()));
  EXPECT_FALSE(is_process_alive(testing::dead_pid()));
  // Zero and negative pids report not alive, as a dead pid does.
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(-5));
}

TEST_F(AgentRegistryTest, RegistrationStoresDefaultsAndOnlyTheLatestTokenVerifies) {
  std::string first = add("vscode-00000001", current_pid());
  // Registering the same id again replaces the row instead of adding one and issues a new token,
  // so the first token stops verifying.
  std::string second = add("vscode-00000001", current_pid());
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(registry_.verify_peer("vscode-00000001", second));

  // Each refused pair fails for one reason: the superseded token, a wrong token, an empty token,
  // an unknown id, or an empty id.
  struct Case {
    const char* id;
    std::string token;
  } refused[] = {{"vscode-00000001", first},
                 {"vscode-00000001", "wrong"},
                 {"vscode-00000001", ""},
                 {"vscode-99999999", second},
                 {"", second}};
  for (const Case& c : refused) {
    EXPECT_FALSE(registry_.verify_peer(c.id, c.token)) << c.id << " / " << c.token;
  }

  auto info = registry_.get_agent_info("vscode-00000001");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->capabilities, DEFAULT_CAPABILITIES);
  // started_at is the fake clock's wall time at registration, and the first heartbeat is stamped
  // with the same value.
  EXPECT_EQ(info->started_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(info->last_heartbeat, info->started_at);
  Json record = info->to_json();
  // The JSON form drops the token field, and the second check makes sure the token value appears
  // nowhere in the dump.
  EXPECT_FALSE(record.contains("auth_token"));
  EXPECT_EQ(record.dump().find(second), std::string::npos);
  EXPECT_FALSE(registry_.get_agent_info("vscode-99999999"));

  // An unparseable stored capability list reads as empty.
  auto db = Db::open(registry_.path().string(), 5000);
  db->run("UPDATE agents SET capabilities = 'not json' WHERE agent_id = ?", "vscode-00000001");
  EXPECT_TRUE(registry_.get_agent_info("vscode-00000001")->capabilities.empty());
}

// A row is removed only when its heartbeat is too old and its pid is dead; a live pid or a recent
// heartbeat each keeps it.
TEST_F(AgentRegistryTest, CleanupRemovesOnlyRowsBothStaleAndDead) {
  const long dead = testing::dead_pid();
  add("dead-30s", dead);
  add("alive-1h", current_pid());
  add("dead-61s", dead);
  add("dead-garbled", dead);
  add("alive-fresh", current_pid());
  auto db = Db::open(registry_.path().string(), 5000);
  struct Age {
    const char* id;
    std::string heartbeat;
  } ages[] = {{"dead-30s", "2025-12-31T23:59:30+00:00"},
              {"alive-1h", "2025-12-31T23:00:00+00:00"},
              {"dead-61s", "2025-12-31T23:58:59"},  // no offset: counts as UTC
              {"dead-garbled", "yesterday"}};
  // Heartbeats are rewritten through SQL because register_agent always stamps the current clock
  // time.
  for (const Age& a : ages) {
    db->run("UPDATE agents SET last_heartbeat = ? WHERE agent_id = ?", a.heartbeat, a.id);
  }
  // Two rows go: dead-61s, which is past the limit with a dead pid, and dead-garbled, whose
  // unparseable heartbeat counts as stale. dead-30s is still recent, and alive-1h is old but its
  // pid is live.
  EXPECT_EQ(registry_.cleanup_stale(), 2);
  for (const char* gone : {"dead-61s", "dead-garbled"})
    EXPECT_FALSE(registry_.get_agent_info(gone));
  for (const char* kept : {"dead-30s", "alive-1h", "alive-fresh"}) {
    EXPECT_TRUE(registry_.get_agent_info(kept)) << kept;
  }

  // A heartbeat keeps a row; 61 s of silence from a dead process ends it (heartbeat 30 s ago
  // plus 31 s).
  clock_.advance(31);
  registry_.heartbeat("alive-fresh");
  // After 31 more seconds dead-30s is 61 s silent and goes, while alive-fresh was just refreshed;
  // that makes one removal.
  EXPECT_EQ(registry_.cleanup_stale(), 1);
  EXPECT_FALSE(registry_.get_agent_info("dead-30s"));
  EXPECT_TRUE(registry_.get_agent_info("alive-fresh"));
  // A heartbeat never re-creates a removed row.
  registry_.heartbeat("dead-30s");
  EXPECT_FALSE(registry_.get_agent_info("dead-30s"));
}

// Each one-second advance gives the three registrations distinct times, so newest-first order is
// fixed.
TEST_F(AgentRegistryTest, PeersFilterByProjectNewestFirstAndContactOnlyLiveOnes) {
  add("a-old", current_pid());
  clock_.advance(1);
  add("b-other", current_pid(), kOther);
  clock_.advance(1);
  add("c-new", current_pid());
  auto ids = [](const std::vector<AgentRecord>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.agent_id);
    return out;
  };
  EXPECT_EQ(ids(registry_.get_peers(std::string(kProject))),
            (std::vector<std::string>{"c-new", "a-old"}));
  // The second argument leaves out that agent id, which is how a caller drops itself from its peer
  // list.
  EXPECT_EQ(ids(registry_.get_peers(std::string(kProject), std::string("c-new"))),
            (std::vector<std::string>{"a-old"}));
  // An empty project hash removes the project filter and lists every agent, still newest first.
  EXPECT_EQ(ids(registry_.get_peers(std::string(""))),
            (std::vector<std::string>{"c-new", "b-other", "a-old"}));

  const auto now = clock_.wall_now();
  AgentRecord r = *registry_.get_agent_info("a-old");
  // Contactable needs both a heartbeat no more than about 60 s old at the given time and a live
  // pid; the two refused cases each break one of these.
  EXPECT_TRUE(is_contactable(r, now));
  EXPECT_FALSE(is_contactable(r, now + std::chrono::seconds(61)));  // silent too long
  r.pid = testing::dead_pid();
  EXPECT_FALSE(is_contactable(r, now));  // fresh heartbeat, but the process is gone
}

TEST_F(AgentRegistryTest, RegistryFilesAreOwnerOnlyWhateverTheUmask) {
  // Under umask 022 a plain file would be created 0644, so a 0600 result shows the registry sets
  // modes itself.
  mode_t old = ::umask(022);
  // A reader holding the file open keeps the write-ahead log and shared-memory files alive.
  add("vscode-00000001", current_pid());
  auto reader = Db::open(registry_.path().string(), 5000);
  reader->query_int("SELECT COUNT(*) FROM agents");
  // Written while the reader still holds the file, so the -wal and -shm files exist when they are
  // checked.
  add("vscode-00000002", current_pid());
  ::umask(old);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    std::string path = registry_.path().string() + suffix;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  struct stat home {};
  ASSERT_EQ(::stat(registry_.path().parent_path().c_str(), &home), 0);
  // The home directory is limited to its owner too.
  EXPECT_EQ(home.st_mode & 0777, 0700u);

  // A file someone widened is narrowed again at the next opening.
  ::chmod(registry_.path().c_str(), 0644);
  // Any registry call that opens the file restores 0600.
  registry_.get_agent_info("vscode-00000001");
  struct stat st {};
  ::stat(registry_.path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvane::agents
