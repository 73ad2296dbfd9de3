/*
 * Tests cosine similarity and the EmbeddingService that wraps an optional Embedder. The service
 * latches its first load attempt: with no model or a failed load, every later call returns no
 * vector, and the model is never tried again. Concurrent first calls share one load. With a model,
 * vectors come back in input order, encoded in passes of the given batch size, and a large pass is
 * split across the engine's worker pool. FakeEmbedder's load_calls and encode_calls counters show
 * how often the model was touched.
 */
#include "memory/embedder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>

#include "support/fake_embedder.h"
#include "support/run_sync.h"
#include "support/run_until.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::FakeEmbedder;
using testing::run_sync;
using testing::TestEngine;

TEST(CosineSimilarityTest, Cases) {
  struct Case {
    const char* name;
    std::optional<Embedding> a;
    std::optional<Embedding> b;
    double expected;
  };
  // A missing or empty vector, or one with zero norm, gives 0.0. Otherwise the dot product runs
  // over the common length and each norm over the whole vector, so {1,0} and {1,0,5} give 1/√26 ≈
  // 0.1961.
  const Case cases[] = {
      {"nothing", std::nullopt, Embedding{1, 0}, 0.0},
      {"empty", Embedding{}, Embedding{1, 0}, 0.0},
      {"all zero", Embedding{0, 0, 0}, Embedding{1, 2, 3}, 0.0},
      {"orthogonal", Embedding{1, 0}, Embedding{0, 1}, 0.0},
      {"common length dot, whole norms", Embedding{1, 0}, Embedding{1, 0, 5}, 0.19611613513818404},
      // Left-to-right sums: 0.1 + 0.2 + 0.3 == 0.6000000000000001.
      {"ordered sums", Embedding{0.1, 0.2, 0.3}, Embedding{1, 1, 1}, 0.9258200997725515},
      // 1 + 1e16 - 1e16 is 0 left to right (1 in any compensated or reversed sum).
      {"no compensation", Embedding{1, 1e16, -1e16}, Embedding{1, 1, 1}, 0.0},
  };
  // Comparisons are exact, so the sums must run left to right without compensation; each case is
  // also checked with its arguments swapped.
  for (const auto& c : cases) {
    EXPECT_EQ(cosine_similarity(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(cosine_similarity(c.b, c.a), c.expected) << c.name << " (swapped)";
  }
  Embedding unit{0.6, 0.8};
  Embedding opposite{-0.6, -0.8};
  EXPECT_NEAR(cosine_similarity(unit, unit), 1.0, 1e-12);
  EXPECT_NEAR(cosine_similarity(unit, opposite), -1.0, 1e-12);
}

TEST(EmbeddingServiceTest, WithoutModelEveryCallTakesTheKeywordPath) {
  TestEngine te;
  auto& service = te.engine->ext<EmbeddingService>();
  // The state starts untried; the first is_available call makes the one attempt and moves it to
  // unavailable.
  EXPECT_EQ(service.state(), EmbeddingService::State::kUntried);
  EXPECT_FALSE(run_sync(te.io, service.is_available()));
  EXPECT_EQ(service.state(), EmbeddingService::State::kUnavailable);

  auto batch = run_sync(te.io, service.generate_embeddings_batch({"a", "b", "c"}));
  ASSERT_EQ(batch.size(), 3u);
  // A batch still returns one empty slot per text, keeping positions aligned with the input.
  for (const auto& v : batch) EXPECT_FALSE(v.has_value());
  EXPECT_FALSE(run_sync(te.io, service.generate_embedding("text")).has_value());

  // A model that appears later is never tried: the latch does not move back.
  auto model = std::make_unique<FakeEmbedder>();
  FakeEmbedder* fake = model.get();
  te.engine->set_service<Embedder>(std::move(model));
  EXPECT_FALSE(run_sync(te.io, service.is_available()));
  EXPECT_EQ(fake->load_calls, 0);
}

TEST(EmbeddingServiceTest, FailedLoadIsAttemptedOnce) {
  TestEngine te;
  auto model = std::make_unique<FakeEmbedder>();
  model->fail_load = true;
  FakeEmbedder* fake = model.get();
  te.engine->set_service<Embedder>(std::move(model));
  auto& service = te.engine->ext<EmbeddingService>();
  // is_available, generate_embedding and preload_model all reuse the one failed attempt, and no
  // text is ever encoded.
  EXPECT_FALSE(run_sync(te.io, service.is_available()));
  EXPECT_FALSE(run_sync(te.io, service.generate_embedding("x")).has_value());
  run_sync(te.io, service.preload_model());
  EXPECT_EQ(fake->load_calls, 1);
  EXPECT_EQ(fake->encode_calls, 0);
}

TEST(EmbeddingServiceTest, ConcurrentFirstCallsShareOneLoad) {
  TestEngine te;
  auto model = std::make_unique<FakeEmbedder>();
  FakeEmbedder* fake = model.get();
  te.engine->set_service<Embedder>(std::move(model));
  auto& service = te.engine->ext<EmbeddingService>();
  int done = 0;
  // Three detached coroutines ask for a vector before any load has happened; run_until drives the
  // io context until all three finish.
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(
        te.io,
        [&]() -> boost::asio::awaitable<void> {
          auto v = co_await service.generate_embedding("hello world");
          EXPECT_TRUE(v.has_value());
          ++done;
        },
        boost::asio::detached);
  }
  ASSERT_TRUE(testing::run_until(te.io, [&] { return done == 3; }));
  // All three waited on the same load.
  EXPECT_EQ(fake->load_calls, 1);
}

TEST(EmbeddingServiceTest, ModelVectorsComeBackInOrderAndInPasses) {
  TestEngine te;
  auto model = std::make_unique<FakeEmbedder>();
  FakeEmbedder* fake = model.get();
  te.engine->set_service<Embedder>(std::move(model));
  auto& service = te.engine->ext<EmbeddingService>();
  ASSERT_TRUE(run_sync(te.io, service.is_available()));

  auto one = run_sync(te.io, service.generate_embedding("postgres tuning"));
  ASSERT_TRUE(one.has_value());
  // Model vectors have EMBEDDING_DIM entries and unit length.
  EXPECT_EQ(one->size(), EMBEDDING_DIM);
  double norm = 0;
  for (double x : *one) norm += x * x;
  EXPECT_NEAR(norm, 1.0, 1e-12);

  std::vector<std::string> texts = {"a b", "c", "d e f", "g", "h"};
  int before = fake->encode_calls;
  // With a batch size of 2, five texts take three passes of 2, 2 and 1.
  auto batch = run_sync(te.io, service.generate_embeddings_batch(texts, 2));
  EXPECT_EQ(fake->encode_calls - before, 3);
  ASSERT_EQ(batch.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(batch[i].has_value());
    EXPECT_EQ(*batch[i], fake->vector_for(texts[i])) << i;
  }
}

// A pass is split into contiguous slices, one per pool thread (two here), only when each
// slice keeps MIN_EMBEDDING_TEXTS_PER_PART texts; the vectors come back in input order.
TEST(EmbeddingServiceTest, LargePassIsSplitAcrossThePoolInOrder) {
  TestEngine te;
  auto model = std::make_unique<FakeEmbedder>();
  FakeEmbedder* fake = model.get();
  te.engine->set_service<Embedder>(std::move(model));
  auto& service = te.engine->ext<EmbeddingService>();
  ASSERT_TRUE(run_sync(te.io, service.is_available()));
  // The expected call counts below assume exactly two pool threads.
  ASSERT_EQ(te.engine->worker_threads(), 2u);

  // One text short of two full slices stays in a single call, and exactly two slices' worth splits
  // in two. 5·MIN+3 texts still make only two calls, one per thread.
  const struct {
    size_t texts;
    int calls;
  } cases[] = {{2 * MIN_EMBEDDING_TEXTS_PER_PART - 1, 1},
               {2 * MIN_EMBEDDING_TEXTS_PER_PART, 2},
               {5 * MIN_EMBEDDING_TEXTS_PER_PART + 3, 2}};
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.texts; ++i) texts.push_back("text number " + std::to_string(i));
    const int before = fake->encode_calls;
    auto batch = run_sync(te.io, service.generate_embeddings_batch(texts));
    EXPECT_EQ(fake->encode_calls - before, c.calls) << c.texts;
    ASSERT_EQ(batch.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      ASSERT_TRUE(batch[i].has_value());
      EXPECT_EQ(*batch[i], fake->vector_for(texts[i])) << c.texts << " " << i;
    }
  }
}

}  // namespace
}  // namespace korvane
