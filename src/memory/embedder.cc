/*
 * Computes cosine similarity and runs the installed Embedder for EmbeddingService. model() is the
 * gate every other coroutine calls first: on the first call it loads the model once on the worker
 * pool under load_lock_ and latches state_ to available or unavailable. A single text is encoded
 * by one pool task. A batch goes through encode_on_pool in passes, and each pass is split into
 * contiguous slices that are encoded at the same time and joined in input order. With no model,
 * callers get nullopt. A failing encode, or a vector count that does not match the input, throws.
 */
#include "memory/embedder.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "base/log.h"
#include "foundation/engine.h"

namespace korvane {

double cosine_similarity(const Embedding& a, const Embedding& b) {
  if (a.empty() || b.empty()) return 0.0;
  // Plain left-to-right sums: stored rankings and thresholds compare against these values.
  const size_t common = std::min(a.size(), b.size());
  double dot = 0.0;
  for (size_t i = 0; i < common; ++i) dot += a[i] * b[i];
  double sum_a = 0.0;
  for (double x : a) sum_a += x * x;
  double sum_b = 0.0;
  for (double x : b) sum_b += x * x;
  const double norm_a = std::sqrt(sum_a);
  const double norm_b = std::sqrt(sum_b);
  // Either norm being zero would make the division undefined, so such a pair scores 0.0.
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
  return dot / (norm_a * norm_b);
}

double cosine_similarity(const std::optional<Embedding>& a, const std::optional<Embedding>& b) {
  if (!a || !b) return 0.0;
  return cosine_similarity(*a, *b);
}

namespace {

boost::asio::awaitable<std::vector<Embedding>> encode_part(Embedder* embedder,
                                                           const std::vector<std::string>* texts) {
  co_return embedder->encode(*texts);
}

}  // namespace

EmbeddingService::EmbeddingService(Engine& engine) : engine_(engine) {}

boost::asio::awaitable<std::vector<Embedding>> EmbeddingService::encode_on_pool(
    Embedder* embedder, const std::vector<std::string>& texts) {
  namespace asio = boost::asio;
  // The slice count is texts/8, at least 1 and capped by the worker count. For example, 64 texts
  // on 4 threads give min(8,4)=4 slices, while 10 texts give 1 slice and take the single-task
  // path.
  const size_t parts = std::min(std::max<size_t>(texts.size() / MIN_EMBEDDING_TEXTS_PER_PART, 1),
                                std::max<size_t>(engine_.worker_threads(), 1));
  if (parts == 1) {
    auto whole = [embedder, &texts] { return embedder->encode(texts); };
    co_return co_await run_on_pool(engine_.pool(), whole);
  }
  // Contiguous slices, one per pool thread, encoded at once; the loop waits for all.
  std::vector<std::vector<std::string>> slices(parts);
  for (size_t p = 0, start = 0; p < parts; ++p) {
    // Each slice takes the remaining texts divided by the slices still to fill, so the last slice
    // always ends at texts.size(). For example, 10 texts in 3 parts are split as [0,3), [3,6) and
    // [6,10).
    const size_t end = start + (texts.size() - start) / (parts - p);
    slices[p].assign(texts.begin() + static_cast<std::ptrdiff_t>(start),
                     texts.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  // deferred means nothing starts until the parallel group launches it. Each task holds a pointer
  // into `slices`, which stays alive in this frame until the group completes.
  auto launch = [this, embedder](const std::vector<std::string>* slice) {
    return asio::co_spawn(engine_.pool().get_executor(), encode_part(embedder, slice),
                          asio::deferred);
  };
  std::vector<decltype(launch(nullptr))> ops;
  for (const auto& slice : slices) ops.push_back(launch(&slice));
  // The ranged group lists results by launch index, not by completion order, so concatenating them
  // keeps the input order.
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // The group waits for every slice; the first failure found is rethrown and all vectors are
  // discarded.
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (auto& part : results) {
    for (auto& v : part) out.push_back(std::move(v));
  }
  co_return out;
}

bool EmbeddingService::configured() const { return engine_.find_service<Embedder>() != nullptr; }

boost::asio::awaitable<Embedder*> EmbeddingService::model() {
  // The unavailable latch is permanent, so a failed load is never retried.
  if (state_ == State::kUnavailable) co_return nullptr;
  if (state_ == State::kUntried) {
    // Concurrent first callers wait for the one attempt instead of starting their own.
    auto guard = co_await load_lock_.lock();
    // Checked again after taking the lock, because another caller may have finished the attempt
    // while this one was waiting.
    if (state_ == State::kUntried) {
      Embedder* embedder = engine_.find_service<Embedder>();
      named_logger<"korvane.tcmg.embedding">()->info(
          "Loading embedding model: {}...",
          embedder ? embedder->name() : std::string(EMBEDDING_MODEL_NAME));
      try {
        // A missing model takes the same catch path as a failed load: it latches unavailable and
        // logs the keyword-fallback warning.
        if (!embedder) throw Error("no embedding model configured (KORVANE_EMBEDDING_MODEL_PATH)");
        const double start = engine_.clock().monotonic_seconds();
        co_await run_on_pool(engine_.pool(), [embedder] { embedder->load(); });
        state_ = State::kAvailable;
        loaded_ = LoadedModel{embedder->name(), embedder->location(), embedder->dimension(),
                              (engine_.clock().monotonic_seconds() - start) * 1000.0};
        named_logger<"korvane.tcmg.embedding">()->info("Embedding model loaded: {} (dim={})",
                                                       embedder->name(), embedder->dimension());
      } catch (const std::exception& e) {
        state_ = State::kUnavailable;
        named_logger<"korvane.tcmg.embedding">()->warn(
            "Embedding model unavailable: {}. Using keyword fallback.", e.what());
      }
    }
  }
  co_return state_ == State::kAvailable ? engine_.find_service<Embedder>() : nullptr;
}

boost::asio::awaitable<bool> EmbeddingService::is_available() {
  Embedder* embedder = co_await model();
  co_return embedder != nullptr;
}

boost::asio::awaitable<std::optional<Embedding>> EmbeddingService::generate_embedding(
    std::string text) {
  Embedder* embedder = co_await model();
  if (!embedder) co_return std::nullopt;
  // The task captures by reference only: GCC 12 mis-destroys non-trivial captures of a
  // temporary lambda inside a co_await expression. `texts` lives in this frame meanwhile.
  const std::vector<std::string> texts{std::move(text)};
  auto vectors =
      co_await run_on_pool(engine_.pool(), [embedder, &texts] { return embedder->encode(texts); });
  // A loaded model that returns the wrong count is an error here, not nullopt.
  if (vectors.size() != 1) throw Error("embedding model returned no vector");
  co_return std::move(vectors.front());
}

boost::asio::awaitable<std::vector<std::optional<Embedding>>>
EmbeddingService::generate_embeddings_batch(std::vector<std::string> texts, size_t batch_size) {
  std::vector<std::optional<Embedding>> out;
  Embedder* embedder = co_await model();
  if (!embedder) {
    // With no model, every text gets nullopt, so the output still lines up with the input.
    out.resize(texts.size());
    co_return out;
  }
  // A batch_size of 0 would stop the loop from advancing.
  if (batch_size == 0) batch_size = 1;
  out.reserve(texts.size());
  for (size_t start = 0; start < texts.size(); start += batch_size) {
    std::vector<std::string> batch(texts.begin() + start,
                                   texts.begin() + std::min(texts.size(), start + batch_size));
    const size_t n = batch.size();
    auto vectors = co_await encode_on_pool(embedder, batch);
    // A short pass would shift later vectors onto the wrong texts, so it throws instead.
    if (vectors.size() != n) throw Error("embedding model returned a short batch");
    for (auto& v : vectors) out.emplace_back(std::move(v));
  }
  co_return out;
}

boost::asio::awaitable<void> EmbeddingService::preload_model() {
  Embedder* embedder = co_await model();
  if (embedder) {
    named_logger<"korvane.tcmg.embedding">()->info("Embedding model preloaded and ready");
  } else {
    named_logger<"korvane.tcmg.embedding">()->info(
        "Embedding model not available, keyword matching will be used");
  }
}

}  // namespace korvane
