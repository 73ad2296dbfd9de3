// The embedding service: turns text into a unit vector for similarity search (the model's
// dimension: 384 for all-MiniLM-L6-v2), and compares two vectors. The sentence-embedding
// model sits behind the `Embedder` seam (installed with engine.set_service<Embedder>(); the
// real one is ModelEmbedder, reading the directory KORVANE_EMBEDDING_MODEL_PATH names); an
// engine without one is valid and makes every caller take its keyword path.
//
// EmbeddingService (engine.ext<EmbeddingService>()) holds the availability latch: untried,
// then available or unavailable after the first operation that needs the model, and never
// retried. Engine-loop only; the model load and every forward pass run on engine.pool().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "memory/memory_records.h"

namespace korvane {

class Engine;

inline constexpr size_t EMBEDDING_DIM = 384;
inline constexpr size_t DEFAULT_EMBEDDING_BATCH_SIZE = 64;
// A batch is split across the worker pool's threads only where each slice keeps at least
// this many texts: below it the per-pass overhead outweighs the second thread.
inline constexpr size_t MIN_EMBEDDING_TEXTS_PER_PART = 8;
inline constexpr const char* EMBEDDING_MODEL_NAME = "all-MiniLM-L6-v2";

// The model behind the service. Implementations are called on worker-pool threads, possibly
// from several at once after load() succeeded.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // Loads the model (blocking). Throws on any failure; the message is logged, without
  // further detail, as the reason the keyword path is used.
  virtual void load() = 0;
  // One normalised vector of dimension() values per text, in input order (blocking).
  // Throws on failure.
  virtual std::vector<Embedding> encode(const std::vector<std::string>& texts) = 0;

  // What is loaded, for logs and the status tools: a short name, where it was read from
  // (empty for a stand-in) and the vector length. Meaningful after load() succeeded.
  virtual std::string name() const { return EMBEDDING_MODEL_NAME; }
  virtual std::string location() const { return {}; }
  virtual size_t dimension() const { return EMBEDDING_DIM; }
};

// Cosine similarity: 0.0 when either vector is empty or has zero length; otherwise the dot
// product over the common length divided by the product of the whole vectors' Euclidean
// norms. Sums run in index order. Pure; any thread.
double cosine_similarity(const Embedding& a, const Embedding& b);
// Nothing counts as an empty vector.
double cosine_similarity(const std::optional<Embedding>& a, const std::optional<Embedding>& b);

class EmbeddingService {
 public:
  enum class State { kUntried, kAvailable, kUnavailable };

  explicit EmbeddingService(Engine& engine);

  // Makes the one load attempt when the latch is untried; true when a model is loaded.
  boost::asio::awaitable<bool> is_available();
  // The current latch without any attempt.
  State state() const { return state_; }
  // Whether a model is installed at all (loaded or not yet tried).
  bool configured() const;

  // The model in use once loaded: its name, location, dimension and load time.
  struct LoadedModel {
    std::string name;
    std::string location;
    size_t dimension = 0;
    double load_ms = 0;
  };
  const std::optional<LoadedModel>& loaded() const { return loaded_; }

  // The normalised vector of `text`, or nullopt when no model is available. Throws only when
  // a loaded model fails to encode.
  boost::asio::awaitable<std::optional<Embedding>> generate_embedding(std::string text);
  // One result per text, in order; every result is nullopt when no model is available.
  // Texts are encoded in passes of `batch_size` (0 counts as 1); each pass is split into
  // contiguous slices encoded at once on the pool's threads (MIN_EMBEDDING_TEXTS_PER_PART).
  boost::asio::awaitable<std::vector<std::optional<Embedding>>> generate_embeddings_batch(
      std::vector<std::string> texts, size_t batch_size = DEFAULT_EMBEDDING_BATCH_SIZE);
  // Makes the load attempt at once and logs the outcome (start-up of the local MCP server).
  boost::asio::awaitable<void> preload_model();

 private:
  // The model when available (after the one attempt), else nullptr.
  boost::asio::awaitable<Embedder*> model();
  // The vectors of `texts` (which outlives the call), encoded on the pool.
  boost::asio::awaitable<std::vector<Embedding>> encode_on_pool(
      Embedder* embedder, const std::vector<std::string>& texts);

  Engine& engine_;
  State state_ = State::kUntried;
  std::optional<LoadedModel> loaded_;
  AsyncMutex load_lock_;
};

}  // namespace korvane
