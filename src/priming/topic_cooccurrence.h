// Topic co-occurrence counts of a project, kept up to date by reading only what was stored
// since the last reading: the pair counts behind detect_topic_cooccurrence.
//
// Two counts are kept:
//  - directed pairs: every FOLLOWED_BY edge pairs each topic of its source with each topic
//    of its target, twice (once as the pair's SAME_SESSION link), and every topic neighbour
//    link does the same once from the later memory to the earlier one (a memory's topic
//    neighbours: per topic, the episodic::TOPIC_NEIGHBOURS episodes of the same user stored
//    just before it in that topic, each linked once); pairs of one topic with itself are
//    left out;
//  - shared pairs: each unordered pair of topics of one memory, the smaller name first.
// These are the counts a join of the relationship graph with memory_topics gives when topic
// neighbours are stored as SAME_TOPIC rows and each FOLLOWED_BY edge has its SAME_SESSION
// twin, as older versions stored them; their SAME_TOPIC and SAME_SESSION rows are not read,
// so the counts are the same with or without them.
//
// Memory_topics rows are read in store order (rowid) one memory at a time, relationship
// rows by rowid range; a reading does bounded work (catch_up_slice). A memory is placed at
// its first topic row with all its topics. Rows added to a memory counted earlier, or rows
// removed (the largest rowid going down), make the next reading start again from the first
// row. Per-project state (project.ext<TopicCooccurrence>()), dropped with the project's
// other state after a restore or an annihilation. Engine loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/engine.h"

namespace korvane::priming {

// Rows of each table one slice reads at most (a few milliseconds of the loop).
inline constexpr int64_t COOCCURRENCE_SLICE_ROWS = 500;

struct TopicPairCount {
  std::string topic_a;
  std::string topic_b;
  int64_t count = 0;
  bool operator==(const TopicPairCount&) const = default;
};

class TopicCooccurrence {
 public:
  explicit TopicCooccurrence(Project& project) : project_(project) {}

  // Reads at most about `max_rows` new rows of memory_topics and of memory_relationships
  // (more when one memory has more topics). True when nothing new is left. Throws
  // SqliteError (the counts are then started again at the next reading).
  bool catch_up_slice(int64_t max_rows = COOCCURRENCE_SLICE_ROWS);
  // Slices until nothing new is left.
  void catch_up();

  // Pairs counted at least `min_count` times, most counted first, equal counts by names
  // (code-point order), at most `limit`. Counts as of the last reading.
  std::vector<TopicPairCount> directed(int64_t min_count, size_t limit) const;
  std::vector<TopicPairCount> shared(int64_t min_count, size_t limit) const;

 private:
  struct Recent {
    int64_t memory;  // first memory_topics rowid of the memory
    std::vector<uint32_t> topics;
  };
  void reset(int64_t topics_high);
  uint32_t topic_id(const std::string& name);
  bool read_topic_rows(int64_t max_rows);
  bool read_edges(int64_t max_rows);
  void count_memory(int64_t first_row, const std::string* user, std::vector<uint32_t> topics);
  void add_directed(const std::vector<uint32_t>& from, const std::vector<uint32_t>& to);
  struct Top {
    int64_t min_count = -1;
    size_t limit = 0;
    uint64_t version = 0;
    std::vector<TopicPairCount> pairs;
  };
  std::vector<TopicPairCount> top(const std::unordered_map<uint64_t, int64_t>& counts,
                                  int64_t min_count, size_t limit, Top& cache) const;

  Project& project_;
  bool started_ = false;
  int64_t topics_read_ = 0;  // memory_topics rows up to this rowid are counted
  int64_t edges_read_ = 0;   // memory_relationships rows up to this rowid are counted
  // Rows up to this rowid existed when counting started: a memory placed with all its
  // topics has no later row below it.
  int64_t topics_high_ = 0;
  std::unordered_map<std::string, uint32_t> topic_ids_;
  std::vector<std::string> topic_names_;
  std::unordered_map<uint64_t, int64_t> directed_;
  std::unordered_map<uint64_t, int64_t> shared_;
  // Grows with every change of the counts; the lists last answered are kept until it does.
  uint64_t version_ = 1;
  mutable Top directed_top_, shared_top_;
  // Per user, per topic: the newest memories of the topic, oldest first.
  std::unordered_map<std::string, std::unordered_map<uint32_t, std::deque<Recent>>> recent_;
};

// Brings the project's counts up to date in slices, letting other work of the loop run
// between them. Throws SqliteError.
boost::asio::awaitable<void> catch_up_cooccurrence(Project& project);

}  // namespace korvane::priming
