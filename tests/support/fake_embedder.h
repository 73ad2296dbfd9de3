// A deterministic stand-in for the sentence-embedding model (tests only): bag-of-words
// vectors, so texts sharing words are similar and texts sharing none are orthogonal.
// Install with engine.set_service<Embedder>(std::make_unique<FakeEmbedder>()).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "memory/embedder.h"

namespace korvane::testing {

class FakeEmbedder : public Embedder {
 public:
  // Throws when fail_load is set (the model "is missing").
  void load() override;
  // Each lower-cased word adds +1 or -1 at a position chosen by its FNV-1a hash; the sum
  // is normalised. A text found in `fixed` gets that vector as given. Empty text: e0.
  std::vector<Embedding> encode(const std::vector<std::string>& texts) override;

  // The vector encode() gives for one text (same rules).
  Embedding vector_for(const std::string& text) const;

  // Set up before the engine uses the model; read from pool threads afterwards.
  std::map<std::string, Embedding> fixed;
  bool fail_load = false;
  std::atomic<int> load_calls{0};
  std::atomic<int> encode_calls{0};
};

}  // namespace korvane::testing
