/*
 * Runs the admission pipeline end to end on the test engine and checks each outcome: the action,
 * the fields of IMAPipelineResult, the trace of stages, and the counters left in the shared
 * metrics. The fixture swaps in engine services so nothing outside the test is reached. These are
 * a provider environment holding only the keys a test sets, an HTTP client returning one canned
 * provider answer, and, for merge tests, an embedder with fixed vectors. Without that embedder an
 * identical text is caught by its exact hash; with it, a near match is merged into the stored
 * episodic memory. The last test checks the text form of AdmissionAction.
 */
#include "admission/pipeline.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admission/depth_decision.h"
#include "admission/ima_metrics.h"
#include "base/http_client.h"
#include "crypto/encryption_engine.h"
#include "memory/episodic_store.h"
#include "support/fake_clock.h"
#include "support/fake_embedder.h"
#include "support/fake_http_client.h"
#include "support/fast_keys.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane::admission {
namespace {

using testing::run_sync;

class PipelineTest : public ::testing::Test {
 protected:
  // Services are replaced here, before any test body runs the pipeline. with_model is set only by
  // PipelineMergeTest.
  explicit PipelineTest(bool with_model = false) {
    testing::use_fast_key_derivation(engine(), 1);
    // No provider keys unless a test sets them: the real environment never leaks in.
    auto env = std::make_unique<MapProviderEnvironment>();
    env_ = env.get();
    engine().set_service<ProviderEnvironment>(std::move(env));
    // embedder_ stays null unless the embedder is installed.
    if (with_model) {
      auto model = std::make_unique<testing::FakeEmbedder>();
      embedder_ = model.get();
      engine().set_service<Embedder>(std::move(model));
    }
  }

  Engine& engine() { return *te_.engine; }
  Project& project() { return te_.default_project(); }
  IMAMetrics& metrics() { return get_metrics(engine()); }

  // run_sync drives the pipeline to completion on the test's I/O context. The optional argument
  // stays empty and the fixed "local" value is passed.
  IMAPipelineResult run_pipeline(const std::string& content, double hint = 0.5,
                                 bool skip_ai = false) {
    return run_sync(te_.io, run(project(), content, std::nullopt, hint, "local", skip_ai));
  }

  // Stores through the episodic store with a fresh stamp on each call and returns the new memory's
  // id, which dedup results must name.
  std::string store(const std::string& content) {
    return run_sync(
        te_.io, episodic::store(project(), EpisodicMemory(testing::fresh_stamp(), "local", "local",
                                                          content, "s1")));
  }

  // Installs a provider key and an HTTP client that answers with `answer_text` in OpenAI form.
  testing::FakeHttpClient* provider_answers(const std::string& answer_text) {
    // Setting a key is what makes the pipeline call a provider. Without one, the tests see
    // ai_provider "local" and no AI calls.
    env_->values()["OPENAI_API_KEY"] = "sk-test";
    Json body = Json{{"choices", Json::array({Json{{"message", Json{{"content", answer_text}}}}})}};
    // Each call replaces the engine's HTTP client, so the client a test holds from an earlier call
    // is no longer the one in use.
    auto http = std::make_unique<testing::FakeHttpClient>();
    http->set_response(HttpResponse{200, py_dumps(body), ""});
    testing::FakeHttpClient* raw = http.get();
    engine().set_service<HttpClient>(std::move(http));
    return raw;
  }

  // Stage names in trace order.
  static std::vector<std::string> stage_names(const IMAPipelineResult& r) {
    std::vector<std::string> names;
    for (const auto& s : r.pipeline_stages) names.push_back(s["name"].get<std::string>());
    return names;
  }

  testing::FakeClock clock_;  // its monotonic time stands still: durations are 0.0
  // Declared after clock_, whose address it receives.
  testing::TestEngine te_{testing::test_settings(), &clock_};
  MapProviderEnvironment* env_ = nullptr;
  testing::FakeEmbedder* embedder_ = nullptr;
};

// A trivial match with the default hint of 0.5 ends the pipeline after its first stage as a skip.
// The result has importance 0, no retention and a compression ratio of 1.0.
TEST_F(PipelineTest, ThanksIsSkippedAfterClassificationAlone) {
  IMAPipelineResult r = run_pipeline("Thanks!");
  EXPECT_EQ(py_dumps(r.to_json()),
            R"({"action": "skip", "importance": 0.0, "detail_level": "none", )"
            R"("category": "trivial", "retention_days": 0, "merge_target_id": null, )"
            R"("content_length": 7, "original_length": 7, "compression_ratio": 1.0, )"
            R"("pipeline_stages": [{"stage": 1, "name": "classification", "is_trivial": true, )"
            R"("category": "trivial", "importance_hint": 0.0, "confidence": 0.95, )"
            R"("reason": "matched_trivial_pattern"}], "duration_ms": 0.0, )"
            R"("ai_provider": "local", "ai_cost": 0.0})");
  EXPECT_EQ(r.content, "Thanks!");
  // Counted both as filtered and as processed.
  EXPECT_EQ(metrics().trivial_filtered, 1);
  EXPECT_EQ(metrics().total_processed, 1);
}

// Same text, but a hint of 0.9 carries it through all five stages at that importance, with full
// detail and 90 days of retention. No key is set, so no AI call is made.
TEST_F(PipelineTest, HighCallerImportanceKeepsTrivialContent) {
  IMAPipelineResult r = run_pipeline("Thanks!", 0.9);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_EQ(r.importance, 0.9);
  EXPECT_EQ(r.detail_level, "full");
  EXPECT_EQ(r.category, "trivial");
  EXPECT_EQ(r.retention_days, 90);
  EXPECT_EQ(r.content, "Thanks!");
  EXPECT_EQ(stage_names(r), (std::vector<std::string>{"classification", "dedup", "depth_decision",
                                                      "compression", "ready_to_store"}));
  EXPECT_EQ(py_dumps(r.pipeline_stages[4]),
            R"({"stage": 5, "name": "ready_to_store", "final_importance": 0.9, )"
            R"("final_category": "trivial", "retention_days": 90})");
  EXPECT_EQ(metrics().stored_full, 1);
  EXPECT_EQ(metrics().ai_calls, 0);
}

// A short text is marked too_short with 0.6 confidence but is not filtered. It is stored with the
// hint as importance and the trivial category.
TEST_F(PipelineTest, TooShortGoesOnWithTrivialCategory) {
  IMAPipelineResult r = run_pipeline("use postgres for storage");
  EXPECT_EQ(r.pipeline_stages[0]["reason"], "too_short");
  EXPECT_EQ(r.pipeline_stages[0]["confidence"], 0.6);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_EQ(r.category, "trivial");
  EXPECT_EQ(r.detail_level, "full");
  EXPECT_EQ(r.retention_days, 90);
  EXPECT_EQ(r.importance, 0.5);
  EXPECT_EQ(metrics().trivial_filtered, 0);

  // An empty input takes the same path and reports a ratio of 1.0.
  IMAPipelineResult empty = run_pipeline("");
  EXPECT_EQ(empty.action, AdmissionAction::kStore);
  Json d = empty.to_json();
  EXPECT_EQ(d["content_length"], 0);
  // Zero-length content reports a ratio of 1.0 rather than dividing by zero.
  EXPECT_EQ(d["compression_ratio"], 1.0);
}

// The stored and incoming texts are identical and no embedder is installed. Dedup therefore
// reports an exact hash match against the stored id, and the pipeline stops after two stages.
TEST_F(PipelineTest, IdenticalContentWithoutModelIsAnExactHashSkip) {
  const std::string text = "We moved the session cache to Redis because the database was hot";
  std::string id = store(text);
  IMAPipelineResult r = run_pipeline(text);
  EXPECT_EQ(r.action, AdmissionAction::kSkip);
  EXPECT_EQ(r.merge_target_id, id);
  EXPECT_EQ(r.importance, 0.0);
  EXPECT_EQ(r.detail_level, "none");
  EXPECT_EQ(r.retention_days, 0);
  EXPECT_EQ(r.category, "architecture");
  ASSERT_EQ(r.pipeline_stages.size(), 2u);
  EXPECT_EQ(r.pipeline_stages[1]["reason"], "exact_hash_match");
  EXPECT_EQ(r.pipeline_stages[1]["duplicate_id"], id);
  EXPECT_EQ(metrics().duplicates_skipped, 1);
  EXPECT_EQ(metrics().total_processed, 1);
}

// The provider suggests 0.2 but the hint is 0.6, so the larger value is kept. The provider's
// category and retention are still taken.
TEST_F(PipelineTest, ProviderImportanceBelowWorkingKeepsWorkingImportance) {
  testing::FakeHttpClient* http =
      provider_answers(R"({"importance": 0.2, "detail_level": "full", "category": "security", )"
                       R"("retention_days": 365, "reasoning": "r"})");
  const std::string text =
      "The deploy script now reads the database password from the vault instead of env files";
  IMAPipelineResult r = run_pipeline(text, 0.6);
  EXPECT_EQ(http->calls(), 1u);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_EQ(r.importance, 0.6);
  EXPECT_EQ(r.category, "security");
  EXPECT_EQ(r.retention_days, 365);
  EXPECT_EQ(r.ai_provider, "openai");
  // The per-call cost estimate of this provider, also added to the metrics' total_cost.
  EXPECT_EQ(r.ai_cost, 0.0002);
  EXPECT_EQ(r.pipeline_stages[2]["provider"], "openai");
  EXPECT_EQ(metrics().ai_calls, 1);
  EXPECT_EQ(metrics().total_cost, 0.0002);

  // A higher provider importance wins; skip_ai never calls the provider.
  provider_answers(R"({"importance": 0.95, "category": "security"})");
  // The suffix makes the text differ, so exact-hash dedup does not skip it.
  EXPECT_EQ(run_pipeline(text + " today", 0.6).importance, 0.95);
  testing::FakeHttpClient* unused = provider_answers("{}");
  IMAPipelineResult local = run_pipeline(text + " again", 0.6, /*skip_ai=*/true);
  EXPECT_EQ(unused->calls(), 0u);
  EXPECT_EQ(local.ai_provider, "local");
  EXPECT_NE(local.category, "security");  // the local decision keeps the working category
}

// With a summary detail level, the provider's summary replaces the content. original_content keeps
// the input, and to_json reports both lengths.
TEST_F(PipelineTest, ProviderSummaryIsStoredCompressed) {
  provider_answers(R"({"importance": 0.7, "detail_level": "summary", "category": "performance", )"
                   R"("summary": "Cache warmed at start."})");
  std::string text = "We measured the cold start and found the cache was empty on boot.";
  for (int i = 0; i < 5; ++i) text += " More detail about latency and memory follows here.";
  IMAPipelineResult r = run_pipeline(text, 0.5);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_EQ(r.detail_level, "summary");
  EXPECT_EQ(r.content, "Cache warmed at start.");
  EXPECT_EQ(r.original_content, text);
  // "Cache warmed at start." is 22 characters.
  EXPECT_EQ(r.pipeline_stages[3]["compressed_length"], 22);
  EXPECT_EQ(metrics().stored_summary, 1);
  Json d = r.to_json();
  EXPECT_EQ(d["content_length"], 22);
  EXPECT_EQ(d["original_length"], static_cast<int64_t>(text.size()));
}

// The same fixture with the fake embedder installed.
class PipelineMergeTest : public PipelineTest {
 protected:
  PipelineMergeTest() : PipelineTest(/*with_model=*/true) {}
};

TEST_F(PipelineMergeTest, SimilarContentIsMergedBeforeTheResultReturns) {
  const std::string old_text = "The API gateway retries failed upstream calls three times";
  const std::string new_text = "The API gateway now retries failed upstream calls five times";
  // Cosine 39/50 = 0.78 exactly: the merge threshold.
  embedder_->fixed[old_text] = {1, 0, 0, 0};
  embedder_->fixed[new_text] = {39, 31, 3, 3};
  std::string id = store(old_text);

  // The merge into the stored memory happens inside run, before the result comes back.
  IMAPipelineResult r = run_pipeline(new_text, 0.5);
  EXPECT_EQ(r.action, AdmissionAction::kMerge);
  EXPECT_EQ(r.merge_target_id, id);
  EXPECT_EQ(r.detail_level, "full");
  EXPECT_EQ(r.retention_days, 90);
  EXPECT_EQ(r.content, new_text);
  EXPECT_EQ(r.category, "architecture");
  ASSERT_EQ(r.pipeline_stages.size(), 2u);
  EXPECT_EQ(r.pipeline_stages[1]["action"], "merge");
  EXPECT_EQ(metrics().duplicates_merged, 1);

  auto merged = run_sync(te_.io, episodic::get(project(), id));
  ASSERT_TRUE(merged.has_value());
  // The stored memory now holds the old text, a blank line, the [Updated] marker and the new text.
  EXPECT_EQ(merged->content, old_text + "\n\n[Updated] " + new_text);
}

// Same vectors, but the target's key is destroyed first. A merge needs the old text, so the
// pipeline stores a new memory through all five stages instead.
TEST_F(PipelineMergeTest, UnreadableMergeTargetIsStoredSeparately) {
  const std::string old_text = "The API gateway retries failed upstream calls three times";
  const std::string new_text = "The API gateway now retries failed upstream calls five times";
  embedder_->fixed[old_text] = {1, 0, 0, 0};
  embedder_->fixed[new_text] = {39, 31, 3, 3};
  std::string id = store(old_text);
  // The memory's key is gone: its text cannot be read, so nothing may overwrite it.
  auto st = project().db().prepare("SELECT encryption_key_ref FROM episodic_memories WHERE id = ?");
  st.bind_all(id);
  ASSERT_TRUE(st.step());
  const std::string key_ref = st.text(0);
  ASSERT_TRUE(get_encryption_engine(project()).destroy_key(key_ref));

  IMAPipelineResult r = run_pipeline(new_text, 0.5);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_FALSE(r.merge_target_id.has_value());
  EXPECT_EQ(stage_names(r).size(), 5u);
  EXPECT_EQ(metrics().duplicates_merged, 0);
  // Exactly one stored counter rose, whichever detail level was chosen.
  EXPECT_EQ(metrics().stored_full + metrics().stored_key_only + metrics().stored_summary, 1);
}

// The action texts are part of every "ima" answer and pipeline trace: each value has exactly
// its text, and text from outside that names no action is refused.
TEST(AdmissionActionTest, TextsRoundTripAndUnknownTextIsRefused) {
  const std::pair<const char*, AdmissionAction> cases[] = {
      {"skip", AdmissionAction::kSkip},
      {"merge", AdmissionAction::kMerge},
      {"store", AdmissionAction::kStore},
  };
  for (const auto& [text, action] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse<AdmissionAction>(text), action);
    EXPECT_EQ(to_string(action), text);
  }
  // Matching is exact: a change of case, surrounding spaces, related words and the empty string
  // all fail.
  for (const char* unknown : {"", "Store", " skip", "merge ", "stored", "skipped"}) {
    EXPECT_EQ(parse<AdmissionAction>(unknown), std::nullopt) << unknown;
  }
}

}  // namespace
}  // namespace korvane::admission
