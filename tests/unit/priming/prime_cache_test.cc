/*
 * Tests the priming cache, using a fake clock so that expiry can be stepped in whole seconds.
 * prime_for_user loads a project's relevant, undecayed memories into an entry keyed by project and
 * user, and publishes a memory_primed event. prime_for_context keeps only memories whose embedding
 * is similar enough to a hint. get_primed_context hands out copies and slides the entry's expiry,
 * while check_if_primed only looks; invalidation, project reset and expiry each remove entries. A
 * hook that runs after each read lets invalidations race a priming, and a per-engine counter
 * reports how many primed ids were later recalled.
 */
#include "priming/prime_cache.h"

#include <gtest/gtest.h>

#include "crypto/master_keys.h"
#include "foundation/event_bus.h"
#include "memory/project_reset.h"
#include "support/fake_clock.h"
#include "support/fake_embedder.h"
#include "support/fast_keys.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "unit/priming/priming_fixture.h"

namespace korvane::priming {
namespace {

using testing::add_row;
using testing::run_sync;

class PrimeCacheTest : public ::testing::Test {
 protected:
  // clock_ is declared before t_, so it is constructed first and the address handed to the engine
  // points at a live clock.
  PrimeCacheTest() : t_(testing::test_settings(), &clock_) {
    testing::use_fast_key_derivation(*t_.engine);
  }
  Project& project() { return t_.default_project(); }
  // Runs the priming coroutine to completion on the engine's io loop for the user "local". The
  // default trigger is recorded as "manual", as the first test checks.
  PrimingResult prime_user(Project& p, const char* trigger = TRIGGER_MANUAL) {
    return run_sync(t_.io, prime_for_user(p, "local", trigger));
  }
  PrimingResult prime_context(const std::string& hint) {
    return run_sync(t_.io, prime_for_context(project(), "local", hint));
  }

  testing::FakeClock clock_;
  testing::TestEngine t_;
};

// Of three rows only the one at 0.9 is primed: the row at 0.2 falls below the relevance cut, and
// the decayed row is skipped whatever its score.
TEST_F(PrimeCacheTest, UserPrimeLoadsRelevantMemoriesAndPublishes) {
  std::string high = add_row(project(), {.content = "high", .relevance = 0.9});
  add_row(project(), {.content = "faded", .relevance = 0.2});
  add_row(project(), {.content = "gone", .decayed = true});
  PrimingResult r = prime_user(project());
  EXPECT_TRUE(r.primed);
  EXPECT_FALSE(r.from_cache);
  EXPECT_EQ(r.episodic_count, 1);
  EXPECT_EQ(r.total_primed, 1);
  auto context = get_primed_context(project(), "local");
  ASSERT_TRUE(context);
  ASSERT_EQ(context->episodic.size(), 1u);
  EXPECT_EQ(context->episodic[0].id, high);
  EXPECT_EQ(context->trigger, "manual");
  // A user prime carries no hint; only prime_for_context fills context_hint.
  EXPECT_FALSE(context->context_hint);
  // The newest event on the bus is the one this priming published.
  Json event = t_.engine->ext<EventBus>().get_recent_events(1).at(0);
  EXPECT_EQ(event["type"], "memory_primed");
  EXPECT_EQ(event["episodic_count"], 1);
  EXPECT_EQ(event["trigger"], "manual");
}

TEST_F(PrimeCacheTest, NothingToPrimeStoresNothing) {
  // 0.29 is still below the cut, so no entry is created, not even an empty one.
  add_row(project(), {.relevance = 0.29});
  PrimingResult r = prime_user(project());
  EXPECT_FALSE(r.primed);
  EXPECT_EQ(r.total_primed, 0);
  EXPECT_FALSE(check_if_primed(project(), "local"));
}

// Traced in seconds: prime at 0, repeat at 200, then reads at 400 through 1200, each pushing
// expiry to 300 past itself. The last read at 1200 keeps the entry live through 1500 inclusive,
// and 1501 finds it gone. Without sliding, the entry would have lapsed before the third read.
TEST_F(PrimeCacheTest, ExpirySlidesOnReadsButNotOnChecks) {
  add_row(project(), {});
  ASSERT_TRUE(prime_user(project()).primed);
  clock_.advance(200);
  PrimingResult again = prime_user(project());  // a repeat extends without reloading
  EXPECT_TRUE(again.primed);
  EXPECT_TRUE(again.from_cache);
  // A cache hit reports zero episodic loads because nothing is read again.
  EXPECT_EQ(again.episodic_count, 0);
  for (int i = 0; i < 5; ++i) {
    clock_.advance(200);
    ASSERT_TRUE(get_primed_context(project(), "local")) << i;
  }
  clock_.advance(300);  // exactly at the expiry: still live
  EXPECT_TRUE(check_if_primed(project(), "local"));
  clock_.advance(1);  // the check above did not extend it
  EXPECT_FALSE(check_if_primed(project(), "local"));
  EXPECT_FALSE(get_primed_context(project(), "local"));
  // The lookup that finds the entry expired erases it on the spot.
  EXPECT_EQ(project().ext<PrimeCache>().size(), 0u);  // removed once found expired
}

TEST_F(PrimeCacheTest, EntriesBelongToOneProjectAndInvalidationRemovesThem) {
  add_row(project(), {});
  // A second project with its own hash; an entry must not show through to it even for the same
  // user.
  Project& other = t_.project("0123456789abcdef");
  add_row(other, {});
  ASSERT_TRUE(prime_user(project()).primed);
  EXPECT_FALSE(check_if_primed(other, "local"));
  ASSERT_TRUE(prime_user(other).primed);
  // Drops only this user's entry in this project, and the other project's entry survives.
  invalidate_prime(project(), "local");
  EXPECT_FALSE(check_if_primed(project(), "local"));
  EXPECT_FALSE(get_primed_context(project(), "local"));
  EXPECT_TRUE(check_if_primed(other, "local"));
  invalidate_project_primes(other);
  EXPECT_FALSE(check_if_primed(other, "local"));
  // A restore over the project drops its state, primes included.
  ASSERT_TRUE(prime_user(other).primed);
  // The entry primed just above is gone after a reset, without any explicit invalidation.
  reset_project_state(other);
  EXPECT_FALSE(check_if_primed(other, "local"));
}

TEST_F(PrimeCacheTest, ReadsHandOutCopies) {
  add_row(project(), {});
  ASSERT_TRUE(prime_user(project()).primed);
  auto first = get_primed_context(project(), "local");
  // Changing the returned copy, in both metadata and content, must not reach the cached entry; "a
  // memory" is the fixture row's default content.
  first->episodic[0].metadata["similarity_score"] = 0.9;
  first->episodic[0].content = "changed";
  auto second = get_primed_context(project(), "local");
  EXPECT_FALSE(second->episodic[0].metadata.contains("similarity_score"));
  EXPECT_EQ(second->episodic[0].content, "a memory");
}

// An invalidation that lands while a priming awaits its reads: what was read before it is
// never stored; the priming reads again and stores the fresh set.
TEST_F(PrimeCacheTest, InvalidationDuringPrimingWins) {
  add_row(project(), {.content = "old"});
  PrimeCache& cache = project().ext<PrimeCache>();
  int reads = 0;
  // The hook runs after every read the priming makes. On the first read it stores a new row and
  // invalidates, so the priming discards what it read and reads again. That is why reads ends at 2
  // and both rows are primed.
  cache.after_read_for_testing = [&] {
    if (++reads == 1) {
      add_row(project(), {.content = "stored meanwhile"});
      invalidate_project_primes(project());
    }
  };
  PrimingResult r = prime_user(project());
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(r.primed);
  EXPECT_EQ(r.episodic_count, 2);
  EXPECT_EQ(get_primed_context(project(), "local")->episodic.size(), 2u);

  // An invalidation after every read: nothing stale is ever stored.
  invalidate_prime(project(), "local");
  // After the entry above is cleared, every read is now followed by an invalidation. Neither kind
  // of priming ever holds a read it may store, so both report unprimed and no entry exists.
  cache.after_read_for_testing = [&] { invalidate_prime(project(), "local"); };
  EXPECT_FALSE(prime_user(project()).primed);
  EXPECT_FALSE(run_sync(t_.io, prime_for_context(project(), "local", "old")).primed);
  EXPECT_FALSE(check_if_primed(project(), "local"));
}

// Uses its own engine, with the threshold at 0.6 and an embedder mapping "auth" to [1, 0]. Rows
// near 0 to near 2 score 0.8 and the other seventeen score 1.0, with relevance falling 0.01 per
// row. "exact" at 0.6 is not strictly above the threshold, and "no vector" has nothing to compare.
// Fifteen are kept: the 1.0 rows come first in load order, so near 3 to near 17 stay, and near 18,
// near 19 and the 0.8 rows are cut.
TEST(PrimeCacheContextTest, KeepsTheMostSimilarStrictlyAboveTheThreshold) {
  Settings settings = testing::test_settings();
  settings.pmp_relevance_threshold = 0.6;
  testing::TestEngine t(settings);
  testing::use_fast_key_derivation(*t.engine);
  auto embedder = std::make_unique<testing::FakeEmbedder>();
  embedder->fixed["auth"] = {1.0, 0.0};
  t.engine->set_service<Embedder>(std::move(embedder));
  Project& project = t.default_project();
  // Against the hint [1, 0]: [1, 0] is 1.0, [4, 3] is 0.8, [3, 4] is exactly 0.6.
  for (int i = 0; i < 20; ++i) {
    add_row(project, {.content = "near " + std::to_string(i),
                      .relevance = 1.0 - i * 0.01,
                      .embedding = i < 3 ? "[4.0, 3.0]" : "[1.0, 0.0]"});
  }
  add_row(project, {.content = "exact", .embedding = "[3.0, 4.0]"});
  add_row(project, {.content = "no vector"});
  PrimingResult r = run_sync(t.io, prime_for_context(project, "local", "auth"));
  EXPECT_TRUE(r.primed);
  EXPECT_EQ(r.trigger, "context_hint");
  EXPECT_EQ(r.episodic_count, 15);
  auto context = get_primed_context(project, "local");
  ASSERT_EQ(context->episodic.size(), 15u);
  EXPECT_EQ(context->context_hint, "auth");
  EXPECT_EQ(context->episodic[0].content, "near 3");  // most similar first, load order kept
  EXPECT_EQ(context->episodic[14].content, "near 17");
  // Each kept memory records its similarity to the hint in metadata under context_similarity.
  EXPECT_EQ(context->episodic[0].metadata["context_similarity"], 1.0);
  for (const auto& m : context->episodic) EXPECT_NE(m.content, "exact");
}

// The fixture engine has no embedder, so no memory can be scored against the hint.
TEST_F(PrimeCacheTest, ContextPrimeWithoutModelPrimesNoEpisodicMemory) {
  add_row(project(), {.embedding = "[1.0, 0.0]"});
  PrimingResult r = prime_context("anything");
  EXPECT_FALSE(r.primed);
  EXPECT_FALSE(check_if_primed(project(), "local"));
}

// Four ids are marked primed. Recalls touch only a and b, since e was never primed and a second
// recall of a counts once, giving 2 of 4, or 0.5. With nothing marked, the ratio reads 0.0.
TEST_F(PrimeCacheTest, UtilizationCountsRecalledPrimedIds) {
  PrimeUtilization& u = prime_utilization(*t_.engine);
  EXPECT_EQ(u.get_prime_utilization(), 0.0);
  u.mark_primed_ids({"a", "b"});
  u.mark_primed_ids({"c", "d"});
  u.mark_recalled_from_prime({"a", "b", "e"});
  u.mark_recalled_from_prime({"a"});
  EXPECT_EQ(get_prime_utilization(*t_.engine), 0.5);
}

}  // namespace
}  // namespace korvane::priming
