/*
 * Tests for the korvane_remember tool: how a working-tier memory's lifetime follows from its final
 * importance, the key order and receipt of an episodic store, the pipeline skipping trivial and
 * duplicate content, the handling of tier and scope values, global-scope tagging and pinning, and
 * the refusal of non-object bodies. The fixture creates the global database up front because
 * global-scope stores pin into it. Its remember adds "verbose": true to object arguments unless
 * the caller set it, so answers carry their full detail, and receipts() counts every decision
 * receipt in the project.
 */
#include "tools/remember.h"

#include <gtest/gtest.h>

#include "base/ids.h"
#include "crypto/master_keys.h"
#include "foundation/database.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "support/run_sync.h"
#include "support/tool_test.h"

namespace korvane {
namespace {

using testing::run_sync;

class RememberTest : public testing::ToolTest {
 protected:
  RememberTest() { init_global_database(*te_.engine); }

  Json remember(const Json& args) {
    Json verbose = args;
    // Non-object bodies pass through unchanged so the call path can refuse them itself.
    if (verbose.is_object() && !verbose.contains("verbose")) verbose["verbose"] = true;
    return call("korvane_remember", verbose);
  }

  int64_t receipts() { return *project_->db().query_int("SELECT COUNT(*) FROM decision_receipts"); }
};

TEST_F(RememberTest, WorkingTierLifetimeFromFinalImportance) {
  // Each case gives the requested importance and scope, the importance after adjustment, and the
  // resulting TTL in seconds.
  struct Case {
    Json importance;
    const char* scope;
    Json final_importance;
    int64_t ttl;
  } cases[] = {
      {0, "project", 0.5, 2250},        // the airlock's automatic floor of 0.5
      {1.0, "project", 1.0, 3600},
      {0.2, "global", 0.95, 3465},      // global scope raises importance to 0.95
  };
  // The three cases fit ttl = 900 + 2700 × final importance: 0.5 gives 2250, 1.0 gives 3600 and
  // 0.95 gives 3465.
  for (const auto& c : cases) {
    Json r = remember({{"content", "plain words about the build"},
                       {"importance", c.importance},
                       {"tier", "working"},
                       {"scope", c.scope},
                       {"topic_tags", {"build"}}});
    EXPECT_EQ(r["status"], "stored");
    EXPECT_EQ(r["tier"], "working");
    EXPECT_EQ(r["importance"], c.final_importance);
    EXPECT_EQ(r["ttl_seconds"], c.ttl);
    // Working-tier stores write no receipt, which the count after the loop confirms.
    EXPECT_FALSE(r.contains("receipt_id"));
    if (std::string(c.scope) == "global") {
      EXPECT_EQ(r["topic_tags"], Json({"build", "scope:global", "user-identity"}));
      // Global scope still adds its tags and raises importance on the working tier, but pinning is
      // skipped because it needs the episodic tier.
      EXPECT_EQ(r["scope"], "global (skipped -- tier must be episodic)");
    } else {
      EXPECT_EQ(r["scope"], "project");
    }
  }
  EXPECT_EQ(receipts(), 0);
}

TEST_F(RememberTest, EpisodicStoreAnswersInOrderWithReceipt) {
  std::string content = "We decided to keep the retry budget at three attempts for the payment "
                        "webhook because the provider rate limits bursts.";
  Json r = remember({{"content", content}, {"topic_tags", {"payments"}}});
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // The comparison checks the exact order of the answer's keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "memory_id", "tier", "topic_tags",
                                            "importance", "encrypted", "pii_detected",
                                            "classification", "receipt_id", "ima", "scope"}));
  EXPECT_EQ(r["status"], "stored");
  EXPECT_EQ(r["ima"]["action"], "store");
  EXPECT_EQ(r["scope"], "project");
  auto receipt = get_receipt(*project_, r["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receipt_type, "store");
  EXPECT_EQ(receipt->memories_created, std::vector<std::string>{r["memory_id"].get<std::string>()});
  auto stored = run_sync(te_.io, episodic::get(*project_, r["memory_id"].get<std::string>()));
  ASSERT_TRUE(stored);
  // The receipt covers the stored text (possibly compressed), not what the agent sent.
  EXPECT_EQ(receipt->context_hash, sha256_hex(stored->content));
  EXPECT_EQ(receipt->metadata["tier"], "episodic");
}

TEST_F(RememberTest, PipelineSkipsTrivialAndDuplicateWithoutReceipts) {
  Json trivial = remember({{"content", "Thanks!"}});
  EXPECT_EQ(trivial["status"], "skipped");
  EXPECT_EQ(trivial["reason"], "matched_trivial_pattern");
  // A skipped store reports no scope.
  EXPECT_FALSE(trivial.contains("scope"));

  std::string content = "The staging database migrations run from the deploy job, never by hand.";
  Json first = remember({{"content", content}});
  ASSERT_EQ(first["status"], "stored");
  int64_t before = receipts();
  Json again = remember({{"content", content}});
  EXPECT_EQ(again["status"], "skipped");
  // The duplicate is skipped and points at the first copy as its merge target, adding no receipt.
  EXPECT_EQ(again["ima"]["merge_target_id"], first["memory_id"]);
  EXPECT_EQ(receipts(), before);
}

TEST_F(RememberTest, OtherTierValuesStoreEpisodicWithoutPipeline) {
  // The handler itself: the call path refuses a tier outside the schema's.
  Json r = call_handler(
      handle_remember,
      {{"content", "Thanks!"}, {"tier", "semantic"}, {"scope", "global"}, {"verbose", true}});
  // A tier outside working and episodic is stored as episodic without the pipeline: no "ima"
  // block, and even "Thanks!", which the pipeline would skip, is stored.
  EXPECT_EQ(r["status"], "stored");
  EXPECT_EQ(r["tier"], "episodic");
  EXPECT_FALSE(r.contains("ima"));
  EXPECT_EQ(r["scope"], "global (skipped -- tier must be episodic)");
  EXPECT_TRUE(r.contains("receipt_id"));
}

// A caller that bypasses the schema check (an import) gets its words for a tier or scope
// text that names none, and nothing is stored.
TEST_F(RememberTest, TierOrScopeTextOfNoValueIsRefused) {
  // Tier and scope values are compared exactly: "Working" fails, and so does an empty scope.
  const std::pair<Json, const char*> cases[] = {
      {{{"content", "c"}, {"tier", "forever"}},
       "Argument 'tier' must be one of: working, episodic, semantic"},
      {{{"content", "c"}, {"tier", "Working"}},
       "Argument 'tier' must be one of: working, episodic, semantic"},
      {{{"content", "c"}, {"scope", "team"}}, "Argument 'scope' must be one of: project, global"},
      {{{"content", "c"}, {"tier", "working"}, {"scope", ""}},
       "Argument 'scope' must be one of: project, global"},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(call_handler(handle_remember, args), Json({{"error", error}})) << args.dump();
  }
  EXPECT_EQ(*project_->db().query_int("SELECT COUNT(*) FROM episodic_memories"), 0);
  EXPECT_EQ(receipts(), 0);
}

TEST_F(RememberTest, GlobalScopeTagsAndPinning) {
  Json r = remember({{"content", "I always want answers in British English spelling."},
                     {"topic_tags", {"style"}},
                     {"language", "tr"},
                     {"scope", "global"}});
  ASSERT_EQ(r["status"], "stored");
  // Tags are appended in this order: the caller's own, "lang:" plus the language, then the scope
  // and identity tags.
  EXPECT_EQ(r["topic_tags"], Json({"style", "lang:tr", "scope:global", "user-identity"}));
  EXPECT_GE(r["importance"].get<double>(), 0.95);
  EXPECT_TRUE(r.contains("global_promotion"));
  EXPECT_EQ(r["scope"], "global");
  // Pinning writes one global row whose source_memory_id is the stored memory's id.
  EXPECT_EQ(te_.engine->get_global_db().query_int(
                "SELECT COUNT(*) FROM global_semantic_memories WHERE source_memory_id = ?",
                r["memory_id"].get<std::string>()),
            1);
}

TEST_F(RememberTest, NonObjectBodyStoresNothing) {
  const Json bodies[] = {Json::array({1}), Json("x"), Json(42), Json(true), Json(nullptr)};
  // Every non-object body throws before anything is stored or receipted.
  for (const Json& body : bodies) {
    EXPECT_THROW(run_sync(te_.io, handle_remember(*te_.engine, *project_, body)), Error)
        << body.dump();
  }
  EXPECT_EQ(*project_->db().query_int("SELECT COUNT(*) FROM episodic_memories"), 0);
  EXPECT_EQ(receipts(), 0);
}

}  // namespace
}  // namespace korvane
