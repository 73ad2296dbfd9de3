/*
 * Holds each live episodic vector as int8 codes of its unit vector plus one float scale per row,
 * in flat arrays indexed by row, with maps from memory id to row and from user id to a small user
 * index. ensure_loaded fills the arrays once from the database, put adds a row or overwrites one
 * in place, and nearest quantises the query the same way and scans every row of that user. Cosine
 * is estimated as the integer dot product of two code rows times both scales. No code here removes
 * a row, so a replaced vector reuses its row.
 */
#include "memory/meaning_index.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/sqlite.h"
#include "foundation/engine.h"
#include "memory/memory_rows.h"

namespace korvane {

namespace {

// Unit-length int8 codes of `v` and their scale (code * scale is the unit vector's value);
// false for a zero vector.
bool quantise(const Embedding& v, int8_t* codes, float& scale) {
  // Example: v = {3, 4} gives norm 5 and top 4, so step = 4/5/127 ≈ 0.0063 and the codes are
  // round(0.6/0.0063) = 95 and round(0.8/0.0063) = 127; the largest component always lands on
  // ±127.
  double norm = 0, top = 0;
  for (double x : v) {
    norm += x * x;
    top = std::max(top, std::fabs(x));
  }
  norm = std::sqrt(norm);
  // A zero or non-finite norm would make step divide by zero or turn every code into garbage, so
  // such a vector is refused and the caller keeps nothing.
  if (norm == 0 || !std::isfinite(norm)) return false;
  const double step = top / norm / 127.0;
  for (size_t i = 0; i < v.size(); ++i) {
    codes[i] = static_cast<int8_t>(std::lround(v[i] / norm / step));
  }
  scale = static_cast<float>(step);
  return true;
}

// Each product is at most 127 × 127 = 16129, so the int32 sum holds for vectors of up to about
// 133,000 values.
int32_t dot_codes(const int8_t* a, const int8_t* b, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

}  // namespace

MeaningIndex::MeaningIndex(Project& project) : project_(project) {}

void MeaningIndex::ensure_loaded() {
  if (loaded_) return;
  // Set before the reads because put() ignores everything while loaded_ is false. It also means a
  // load is never retried, even if the query fails partway.
  loaded_ = true;
  const double start = project_.engine().clock().monotonic_seconds();
  auto st = project_.db().prepare(
      "SELECT id, user_id, embedding FROM episodic_memories WHERE is_decayed = 0 "
      "AND embedding IS NOT NULL");
  while (st.step()) {
    const auto vector = rows::decode_embedding_column(st.text_opt(2));
    // Rows whose column does not decode, or decodes to an empty vector, are skipped.
    if (vector && !vector->empty()) put(st.text(0), st.text(1), *vector);
  }
  named_logger<"korvane.memory.meaning_index">()->debug(
      "{} memory vectors held for meaning search ({} bytes, {:.0f} ms)", ids_.size(), bytes(),
      (project_.engine().clock().monotonic_seconds() - start) * 1000.0);
}

void MeaningIndex::put(const std::string& memory_id, const std::string& user_id,
                       const Embedding& vector) {
  if (!loaded_ || vector.empty()) return;
  // The first vector kept fixes the dimension for the rest of the index; later vectors of another
  // length are dropped silently.
  if (dimension_ == 0) dimension_ = vector.size();
  if (vector.size() != dimension_) return;
  std::vector<int8_t> codes(dimension_);
  float scale = 0;
  if (!quantise(vector, codes.data(), scale)) return;
  // Users get indexes in order of first appearance, and the row stores only that index.
  auto [user, added_user] = user_of_.emplace(user_id, static_cast<uint32_t>(user_names_.size()));
  if (added_user) user_names_.push_back(user_id);
  // A known memory id keeps its row and is overwritten in place, including its user. A new id
  // appends a zeroed row that the copy below then fills.
  auto [slot, added] = row_of_.emplace(memory_id, ids_.size());
  const size_t row = slot->second;
  if (added) {
    ids_.push_back(memory_id);
    codes_.resize(codes_.size() + dimension_);
    scales_.push_back(0);
    users_.push_back(0);
  }
  std::copy(codes.begin(), codes.end(),
            codes_.begin() + static_cast<std::ptrdiff_t>(row * dimension_));
  scales_[row] = scale;
  users_[row] = user->second;
}

std::vector<MeaningIndex::Match> MeaningIndex::nearest(const Embedding& query,
                                                       const std::string& user_id, size_t count,
                                                       double min_similarity) const {
  std::vector<Match> out;
  // A query of another length, or any query while the index is empty, yields nothing rather than
  // reading past a row.
  if (!loaded_ || count == 0 || query.size() != dimension_ || dimension_ == 0) return out;
  auto user = user_of_.find(user_id);
  if (user == user_of_.end()) return out;
  std::vector<int8_t> q(dimension_);
  float q_scale = 0;
  if (!quantise(query, q.data(), q_scale)) return out;
  std::vector<std::pair<float, size_t>> close;
  for (size_t r = 0; r < ids_.size(); ++r) {
    if (users_[r] != user->second) continue;
    // Each code times its scale approximates a unit-vector component, so this is about the cosine.
    // For {3, 4} against itself: (95² + 127²) × 0.0063² ≈ 25154 × 3.97e-5 ≈ 0.998.
    const float sim =
        static_cast<float>(dot_codes(q.data(), codes_.data() + r * dimension_, dimension_)) *
        q_scale * scales_[r];
    if (sim >= min_similarity) close.emplace_back(sim, r);
  }
  const size_t keep = std::min(count, close.size());
  // Only the top `keep` entries are ordered: higher similarity first, and on equal similarity the
  // later row comes first.
  std::partial_sort(close.begin(), close.begin() + static_cast<std::ptrdiff_t>(keep), close.end(),
                    [](const auto& a, const auto& b) {
                      return a.first > b.first || (a.first == b.first && a.second > b.second);
                    });
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back({ids_[close[i].second], close[i].first});
  return out;
}

size_t MeaningIndex::bytes() const {
  size_t n = codes_.size() + scales_.size() * sizeof(float) + users_.size() * sizeof(uint32_t);
  // This is an estimate: the 16 bytes per id stand in for the map entry, and user names are not
  // counted.
  for (const auto& id : ids_) n += sizeof(std::string) + id.capacity() + 16;  // + map entry
  return n;
}

}  // namespace korvane
