// What follows a stored episodic memory, through the remember tool: the prime cache of the
// remembering project only, the peer notification through the engine's seam, the cloud
// pushes to a loopback fake backend under the remembering project's hash, and the airlock
// in front of the global pool.
#include "tools/propagation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/peer_notifier.h"
#include "priming/prime_cache.h"
#include "support/fast_keys.h"
#include "support/loopback_backend.h"
#include "support/run_sync.h"
#include "support/run_until.h"
#include "support/secret_samples.h"
#include "support/temp_home.h"
#include "support/tool_test.h"
#include "sync/cloud_sync.h"
#include "tools/remember.h"

namespace korvane {
namespace {

using testing::LoopbackBackend;
using testing::run_sync;

constexpr const char* kOtherHash = "00112233aabbccdd";

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

struct Notice {
  std::string project_hash;
  std::string type;
  Json data;
};

class PropagationTest : public ::testing::Test {
 protected:
  PropagationTest()
      : backend_([](const LoopbackBackend::Request&) {
          return LoopbackBackend::Answer{200, R"({"success": true})"};
        }),
        t_(settings(backend_.url())) {
    t_.engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
    testing::use_fast_key_derivation(*t_.engine);
    home_ = &t_.default_project();
    other_ = &t_.project(kOtherHash);
    init_global_database(*t_.engine);
    t_.engine->ext<PeerNotifier>().connect(
        [this](Project& p, std::string type, Json data) -> boost::asio::awaitable<int64_t> {
          notices_.push_back({p.hash(), std::move(type), std::move(data)});
          co_return 1;
        });
  }
  static Settings settings(const std::string& url) {
    Settings s = testing::test_settings();
    s.cloud_sync_url = url;
    return s;
  }

  void sign_in() {
    std::ofstream(t_.engine->home() / "auth.json")
        << R"({"access_token": "tok", "refresh_token": "ref", "user": {"id": "u"}})";
  }
  Json remember(Project& project, const Json& args) {
    Json verbose = args;
    if (verbose.is_object() && !verbose.contains("verbose")) verbose["verbose"] = true;
    return testing::tool_answer(run_sync(t_.io, handle_remember(*t_.engine, project, verbose)));
  }
  // Runs the loop until `pushes` requests reached the backend and every queued push was
  // sent (pushes wait for a quiet moment after the last store). A push taken off the queue
  // decides whether the user is signed in on the pool, so the drain must have ended too:
  // else a push from before `sign_in()` could read the new state file and be sent.
  void settle(size_t pushes = 0) {
    auto& cloud = t_.engine->ext<sync::CloudSync>();
    testing::run_until(t_.io, [&] {
      return backend_.requests().size() >= pushes && cloud.outbound() == 0 && !cloud.sending();
    });
  }
  bool primed(Project& p) { return priming::check_if_primed(p, "local"); }

  LoopbackBackend backend_;
  testing::TestEngine t_;
  Project* home_;
  Project* other_;
  std::vector<Notice> notices_;
};

TEST_F(PropagationTest, EveryStepActsOnTheRemembersProjectOnly) {
  const std::string text =
      "The search service reads its shard map from the config bucket at start-up only.";
  ASSERT_EQ(remember(*home_, {{"content", "Release builds strip symbols into a separate package."}})["status"], "stored");
  ASSERT_EQ(remember(*other_, {{"content", "Nightly jobs run in the eu-west scheduler pool."}})["status"], "stored");
  settle();
  notices_.clear();
  ASSERT_TRUE(run_sync(t_.io, priming::prime_for_user(*home_, "local")).primed);
  ASSERT_TRUE(run_sync(t_.io, priming::prime_for_user(*other_, "local")).primed);
  sign_in();

  // A project other than the process's default one.
  Json r = remember(*other_, {{"content", text}, {"topic_tags", {"search"}}, {"importance", 0.8}});
  ASSERT_EQ(r["status"], "stored");
  EXPECT_FALSE(primed(*other_));
  EXPECT_TRUE(primed(*home_));
  settle(2);

  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].project_hash, kOtherHash);
  EXPECT_EQ(notices_[0].type, "memory_stored");
  EXPECT_EQ(notices_[0].data, (Json{{"memory_id", r["memory_id"]},
                                    {"topic_tags", r["topic_tags"]},
                                    {"importance", r["importance"]},
                                    {"classification", r["classification"]}}));

  auto pushes = backend_.requests_to("/sync/push");
  ASSERT_EQ(pushes.size(), 2u);
  std::map<std::string, Json> by_type;
  for (auto& p : pushes) {
    Json body = Json::parse(p.body);
    EXPECT_EQ(body["project_hash"], kOtherHash);
    by_type[body["items"][0]["data_type"]] = body["items"][0];
  }
  const Json& memory = by_type["episodic"];
  EXPECT_EQ(memory["item_id"], r["memory_id"]);
  // The pushed bytes are ciphertext under one of the project's own persisted keys.
  const std::string pushed = base64_decode(memory["encrypted_content"].get<std::string>());
  EncryptionEngine& keys = get_encryption_engine(*other_);
  bool opens = false;
  for (const std::string& ref : keys.key_refs()) opens = opens || keys.read_payload(pushed, ref) == text;
  EXPECT_TRUE(opens);
  EXPECT_EQ(memory["metadata"]["topic_tags"], r["topic_tags"]);
  EXPECT_EQ(memory["metadata"]["classification"], r["classification"]);
  EXPECT_EQ(memory["metadata"]["importance"], r["importance"]);
  EXPECT_EQ(memory["metadata"]["pii_types"], Json::array());
  EXPECT_TRUE(memory["metadata"]["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(memory["encrypted_content"].get<std::string>().find("shard"), std::string::npos);

  const Json& receipt = by_type["receipt"];
  EXPECT_EQ(receipt["item_id"], r["receipt_id"]);
  EXPECT_EQ(receipt["encrypted_content"],
            "{\"receipt_id\":\"" + r["receipt_id"].get<std::string>() +
                "\",\"type\":\"store\",\"memory_id\":\"" + r["memory_id"].get<std::string>() + "\"}");
  EXPECT_EQ(receipt["metadata"], (Json{{"receipt_type", "store"}}));
}

TEST_F(PropagationTest, OnlyAStoredEpisodicMemoryStartsTheSteps) {
  sign_in();
  const std::string text = "Deploys to production wait for the canary to stay green for an hour.";
  ASSERT_EQ(remember(*home_, {{"content", text}})["status"], "stored");
  settle(2);
  notices_.clear();
  const size_t before = backend_.requests().size();
  const Json calls[] = {
      {{"content", "Currently pairing on the flaky upload test"}, {"tier", "working"}},
      {{"content", "Thanks!"}},  // trivial: skipped
      {{"content", text}},       // a repeat: skipped or merged
  };
  for (const Json& args : calls) {
    Json r = remember(*home_, args);
    EXPECT_FALSE(r.contains("global_promotion")) << r.dump();
  }
  settle();
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(backend_.requests().size(), before);
}

TEST_F(PropagationTest, SignedOutPushesNothingButStillInvalidatesAndNotifies) {
  ASSERT_EQ(remember(*home_, {{"content", "Our API clients retry idempotent calls twice."}})["status"], "stored");
  ASSERT_TRUE(run_sync(t_.io, priming::prime_for_user(*home_, "local")).primed);
  notices_.clear();
  Json r = remember(*home_, {{"content", "Feature flags are removed within two sprints of launch."}});
  ASSERT_EQ(r["status"], "stored");
  settle();
  EXPECT_FALSE(primed(*home_));
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(t_.engine->ext<sync::CloudSync>().pending(), 0u);
}

TEST_F(PropagationTest, GlobalPinPassesTheAirlock) {
  struct Case {
    const char* name;
    std::string content;
    const char* status;
    std::string pooled;  // expected description ("" when not pinned)
    int clean;
  };
  const std::vector<Case> cases = {
      {"clean", "I always want commit messages in the imperative mood.", "pinned",
       "I always want commit messages in the imperative mood.", 1},
      {"redactable", "Send build failure reports to dev.lead@example.com every morning.",
       "pinned", "Send build failure reports to [EMAIL] every morning.", 0},
      // One number hides another: after the first is redacted the second becomes a match.
      {"not redactable", "My pager is +90 532 123 45675321234567 for outages.", "skipped", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = remember(*home_, {{"content", c.content}, {"scope", "global"}});
    ASSERT_EQ(r["status"], "stored");
    EXPECT_EQ(r["scope"], "global");
    EXPECT_EQ(r["global_promotion"]["status"], c.status) << r.dump();
    auto st = t_.engine->get_global_db().prepare(
        "SELECT pattern_description, pii_verified_clean FROM global_semantic_memories "
        "WHERE source_memory_id = ?");
    st.bind_all(r["memory_id"].get<std::string>());
    if (c.pooled.empty()) {
      EXPECT_FALSE(st.step());
      EXPECT_NE(r["global_promotion"]["reason"].get<std::string>().find("cannot redact"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), c.pooled);
    EXPECT_EQ(st.integer(1), c.clean);
    EXPECT_EQ(r["global_promotion"].contains("pii_redacted"), c.clean == 0);
  }
}

// A memory holding a credential is stored, but the credential reaches neither the cloud
// (not even under the payload's encryption) nor the global pool, whatever its format.
TEST_F(PropagationTest, ACredentialNeverLeavesTheMachine) {
  sign_in();
  size_t pushes = 0;
  for (const auto& sample : testing::secret_samples()) {
    SCOPED_TRACE(sample.format);
    Json r = remember(*home_, {{"content", sample.sentence}, {"scope", "global"}});
    ASSERT_EQ(r["status"], "stored") << r.dump();
    EXPECT_NE(std::find(r["pii_detected"].begin(), r["pii_detected"].end(), "secret"),
              r["pii_detected"].end())
        << r.dump();
    pushes += 2;
    settle(pushes);

    Json episodic;
    for (const auto& p : backend_.requests_to("/sync/push")) {
      EXPECT_EQ(p.body.find(sample.secret), std::string::npos) << p.body;
      Json item = Json::parse(p.body)["items"][0];
      if (item["item_id"] == r["memory_id"]) episodic = item;
    }
    ASSERT_TRUE(episodic.is_object());
    // The pushed payload opens, under one of the project's keys, to the redacted text.
    const std::string pushed = base64_decode(episodic["encrypted_content"].get<std::string>());
    EncryptionEngine& keys = get_encryption_engine(*home_);
    std::string opened;
    for (const std::string& ref : keys.key_refs()) {
      std::string text = keys.read_payload(pushed, ref);
      if (text.find("[SECRET]") != std::string::npos) opened = text;
    }
    EXPECT_NE(opened, "");
    EXPECT_EQ(opened.find(sample.secret), std::string::npos) << opened;

    auto st = t_.engine->get_global_db().prepare(
        "SELECT pattern_description, length(encrypted_content), encryption_key_ref FROM "
        "global_semantic_memories WHERE source_memory_id = ?");
    st.bind_all(r["memory_id"].get<std::string>());
    ASSERT_TRUE(st.step()) << r.dump();
    EXPECT_EQ(st.text(0).find(sample.secret), std::string::npos) << st.text(0);
    EXPECT_NE(st.text(0).find("[SECRET]"), std::string::npos) << st.text(0);
    EXPECT_EQ(st.integer(1), 0);
    EXPECT_EQ(st.text(2), "");
  }
}

// The scope texts are korvane_remember's argument values: each scope has exactly its text,
// and text that names no scope is refused.
TEST(MemoryScopeTest, TextsRoundTripAndUnknownTextIsRefused) {
  const std::pair<const char*, MemoryScope> cases[] = {
      {"project", MemoryScope::kProject},
      {"global", MemoryScope::kGlobal},
  };
  for (const auto& [text, scope] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse<MemoryScope>(text), scope);
    EXPECT_EQ(to_string(scope), text);
  }
  for (const char* unknown : {"", "Global", " project", "all", "team"}) {
    EXPECT_EQ(parse<MemoryScope>(unknown), std::nullopt) << unknown;
  }
}

}  // namespace
}  // namespace korvane
