// The vectors of a project's episodic memories held in memory, so that a recall with a model
// finds memories close in meaning over the whole history, not only among the recent window
// and the keyword hits. Each vector is kept as int8 codes with one scale per row (388 bytes
// for 384 values) and the whole set is scanned per query.
//
// Loaded from the database by the first recall that has a query vector; kept in step by
// put() when a vector is written. Rows that were forgotten, decayed or rewritten since are
// left for the caller to drop: the memories nominated here are re-read (is_decayed = 0,
// the user) and their exact similarity is computed from the stored vector. Vectors that
// another process writes after the load are found by the recent window until this process
// loads again (after a project reset). Engine-loop only (Project::ext<MeaningIndex>()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/memory_records.h"

namespace korvane {

class Project;

class MeaningIndex {
 public:
  explicit MeaningIndex(Project& project);

  // Reads every live episodic vector once (SQL on the loop); later calls do nothing.
  void ensure_loaded();
  bool loaded() const { return loaded_; }

  // Adds or replaces the vector of `memory_id`. Before the load nothing is kept (the load
  // will read it); a vector of another length than the first one kept is ignored.
  void put(const std::string& memory_id, const std::string& user_id, const Embedding& vector);

  struct Match {
    std::string memory_id;
    double similarity = 0;  // approximate cosine (int8 codes)
  };
  // At most `count` memories of `user_id` with an approximate cosine to `query` of at least
  // `min_similarity`, closest first. Empty before the load or for a query of another length.
  std::vector<Match> nearest(const Embedding& query, const std::string& user_id, size_t count,
                             double min_similarity) const;

  size_t size() const { return ids_.size(); }
  // Bytes held by the codes, scales and ids (for the benchmarks).
  size_t bytes() const;

 private:
  Project& project_;
  bool loaded_ = false;
  size_t dimension_ = 0;
  std::vector<int8_t> codes_;    // row-major, dimension_ per row
  std::vector<float> scales_;    // per row: value = code * scale / norm
  std::vector<uint32_t> users_;  // per row: index into user_names_
  std::vector<std::string> ids_;
  std::unordered_map<std::string, size_t> row_of_;
  std::vector<std::string> user_names_;
  std::unordered_map<std::string, uint32_t> user_of_;
};

}  // namespace korvane
