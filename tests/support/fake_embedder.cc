/*
 * Computes deterministic bag-of-words embeddings for tests and counts how often the model is
 * loaded and asked to encode.
 */
#include "support/fake_embedder.h"

#include <cmath>
#include <cstdint>

#include "base/errors.h"
#include "base/text.h"

namespace korvane::testing {

void FakeEmbedder::load() {
  ++load_calls;
  if (fail_load) throw Error("fake model files missing");
}

Embedding FakeEmbedder::vector_for(const std::string& text) const {
  if (auto it = fixed.find(text); it != fixed.end()) return it->second;
  Embedding v(EMBEDDING_DIM, 0.0);
  bool any = false;
  // Each word from py_split of the lower-cased text is hashed byte by byte. The hash modulo
  // EMBEDDING_DIM picks the slot, and bit 32 picks +1 or -1.
  for (const auto& word : py_split(py_lower(text))) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : word) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    v[h % EMBEDDING_DIM] += ((h >> 32) & 1) ? 1.0 : -1.0;
    any = true;
  }
  double norm = 0.0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  // Empty text, or words that cancel out to a norm of 0, gets e0, so every result has length 1.
  if (!any || norm == 0.0) {
    v.assign(EMBEDDING_DIM, 0.0);
    v[0] = 1.0;
    return v;
  }
  for (double& x : v) x /= norm;
  return v;
}

std::vector<Embedding> FakeEmbedder::encode(const std::vector<std::string>& texts) {
  ++encode_calls;
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(vector_for(t));
  return out;
}

}  // namespace korvane::testing
