/*
 * Keeps a project's topic pair counts current by reading memory_topics and memory_relationships
 * forward from the last rowid each has counted, about one slice of each per call. catch_up_slice
 * compares both tables' largest rowids with what was read and starts over when either went down or
 * a failure left the counts unstarted. read_topic_rows groups topic rows by memory and hands each
 * memory once to count_memory, and read_edges reads FOLLOWED_BY rows. Each change of a count bumps
 * version_, so directed() and shared() can answer their last list again until the counts move.
 */
#include "priming/topic_cooccurrence.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/sqlite.h"
#include "memory/episodic_store.h"

namespace korvane::priming {

namespace asio = boost::asio;

namespace {

// Packs an ordered pair of topic ids into one map key, the first id in the high 32 bits: ids 1 and
// 2 give 0x100000002, and top() splits keys back the same way.
uint64_t pair_key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

// One memory_topics row as read_topic_rows selects it; first_row and rows are taken over the whole
// table, not just the slice.
struct CooccurrenceTopicRow {
  int64_t row = 0;
  std::string memory;
  std::string topic;
  std::optional<std::string> user;  // set for an episode
  int64_t first_row = 0;            // the memory's first topic row
  int64_t rows = 0;                 // the memory's topic rows
};

}  // namespace

// Drops every count and every user's neighbour windows and reads both tables again from rowid 0;
// the version_ bump makes the cached top lists stale.
void TopicCooccurrence::reset(int64_t topics_high) {
  started_ = true;
  topics_read_ = 0;
  edges_read_ = 0;
  topics_high_ = topics_high;
  topic_ids_.clear();
  topic_names_.clear();
  directed_.clear();
  shared_.clear();
  ++version_;
  recent_.clear();
}

// Interns a name: a new one gets the next index of topic_names_, so ids are dense, in first-seen
// order, and topic_names_[id] turns an id back into its name.
uint32_t TopicCooccurrence::topic_id(const std::string& name) {
  auto [it, fresh] = topic_ids_.try_emplace(name, static_cast<uint32_t>(topic_names_.size()));
  if (fresh) topic_names_.push_back(name);
  return it->second;
}

// Counts each (from, to) pair except a topic with itself: from {1, 2} and to {2, 3} add 1→2, 1→3
// and 2→3.
void TopicCooccurrence::add_directed(const std::vector<uint32_t>& from,
                                     const std::vector<uint32_t>& to) {
  for (uint32_t a : from) {
    for (uint32_t b : to) {
      if (a != b) ++directed_[pair_key(a, b)];
      ++version_;
    }
  }
}

// Adds a memory's shared pairs and, for an episode, directed links to the user's recent memories
// of the same topics, then enters it into those topics' windows. Windows are filled only after
// linking, so a memory never links to itself and the pointers in linked are not disturbed while
// used.
void TopicCooccurrence::count_memory(int64_t first_row, const std::string* user,
                                     std::vector<uint32_t> topics) {
  for (size_t i = 0; i < topics.size(); ++i) {
    for (size_t j = i + 1; j < topics.size(); ++j) {
      uint32_t a = topics[i], b = topics[j];
      if (a == b) continue;
      // Ordering by name rather than id makes the key independent of which topic was seen first.
      if (topic_names_[b] < topic_names_[a]) std::swap(a, b);
      ++shared_[pair_key(a, b)];
      ++version_;
    }
  }
  if (!user) return;  // not an episode: no topic neighbours
  auto& per_topic = recent_[*user];
  // Each neighbour once, however many topics it shares.
  std::vector<const Recent*> linked;
  for (uint32_t t : topics) {
    auto it = per_topic.find(t);
    if (it == per_topic.end()) continue;
    for (const Recent& other : it->second) linked.push_back(&other);
  }
  // Sorting by first rowid puts a neighbour found through several topics next to itself, so the
  // check below links it once.
  std::sort(linked.begin(), linked.end(),
            [](const Recent* a, const Recent* b) { return a->memory < b->memory; });
  for (size_t i = 0; i < linked.size(); ++i) {
    if (i > 0 && linked[i]->memory == linked[i - 1]->memory) continue;
    add_directed(topics, linked[i]->topics);
  }
  for (uint32_t t : topics) {
    auto& window = per_topic[t];
    window.push_back(Recent{first_row, topics});
    if (window.size() > static_cast<size_t>(episodic::TOPIC_NEIGHBOURS)) window.pop_front();
  }
}

// True when every memory_topics row is read; false when more remain or counting restarted. A slice
// ends on a memory boundary: a memory cut off at the end of a full slice waits for the next call,
// and when its rows alone fill the slice the limit doubles (500, 1000, 2000...) until they fit.
bool TopicCooccurrence::read_topic_rows(int64_t max_rows) {
  Db& db = project_.db();
  for (int64_t limit = max_rows;; limit *= 2) {
    std::vector<CooccurrenceTopicRow> rows;
    {
      auto st = db.prepare(
          "SELECT mt.rowid, mt.memory_id, mt.topic_name, em.id IS NOT NULL, em.user_id, "
          "(SELECT MIN(o.rowid) FROM memory_topics o WHERE o.memory_id = mt.memory_id), "
          "(SELECT COUNT(*) FROM memory_topics o WHERE o.memory_id = mt.memory_id) "
          "FROM memory_topics mt LEFT JOIN episodic_memories em ON em.id = mt.memory_id "
          "WHERE mt.rowid > ? ORDER BY mt.rowid LIMIT ?");
      st.bind_all(topics_read_, limit);
      while (st.step()) {
        CooccurrenceTopicRow r;
        r.row = st.integer(0);
        r.memory = st.text(1);
        r.topic = st.text(2);
        // An episode with a null user_id counts under the empty user; a non-episode leaves user
        // unset and gets no neighbours.
        if (st.integer(3) != 0) r.user = st.text_opt(4).value_or("");
        r.first_row = st.integer(5);
        r.rows = st.integer(6);
        rows.push_back(std::move(r));
      }
    }
    const bool full = static_cast<int64_t>(rows.size()) == limit;
    bool progressed = false;
    for (size_t i = 0; i < rows.size();) {
      size_t j = i;
      while (j < rows.size() && rows[j].memory == rows[i].memory) ++j;
      const CooccurrenceTopicRow& head = rows[i];
      if (head.first_row < head.row) {
        // More rows of a memory placed earlier with all its topics: nothing to count, unless
        // they were added after counting started.
        if (rows[j - 1].row > topics_high_) {
          reset(db.query_int("SELECT MAX(rowid) FROM memory_topics").value_or(0));
          return false;
        }
      } else {
        std::vector<uint32_t> topics;
        if (static_cast<int64_t>(j - i) < head.rows) {
          if (j == rows.size() && full) break;  // the rest comes with the next slice
          // Rows of this memory further on: place it with all of them.
          auto st =
              db.prepare("SELECT topic_name FROM memory_topics WHERE memory_id = ? ORDER BY rowid");
          st.bind_all(head.memory);
          while (st.step()) topics.push_back(topic_id(st.text(0)));
        } else {
          for (size_t k = i; k < j; ++k) topics.push_back(topic_id(rows[k].topic));
        }
        count_memory(head.row, head.user ? &*head.user : nullptr, std::move(topics));
      }
      // topics_read_ moves only past whole groups, so a broken-off slice resumes at a memory's
      // first row.
      topics_read_ = rows[j - 1].row;
      progressed = true;
      i = j;
    }
    if (!full) return true;
    if (progressed) return false;
    // One memory's rows fill the slice: read a larger one.
  }
}

// Counts FOLLOWED_BY edges with rowid in (edges_read_, edges_read_ + max_rows], using each end's
// current topics: with edges_read_ 1000, max_rows 500 and largest rowid 3000 it reads to 1500 and
// answers false.
bool TopicCooccurrence::read_edges(int64_t max_rows) {
  Db& db = project_.db();
  const int64_t high = db.query_int("SELECT MAX(rowid) FROM memory_relationships").value_or(0);
  const int64_t to = std::min(high, edges_read_ + max_rows);
  auto topics_of = [&](const std::string& memory) {
    std::vector<uint32_t> topics;
    auto st = db.prepare("SELECT topic_name FROM memory_topics WHERE memory_id = ?");
    st.bind_all(memory);
    while (st.step()) topics.push_back(topic_id(st.text(0)));
    return topics;
  };
  // A range of rowids, so that the rows of other types (old SAME_TOPIC rows among them)
  // cost at most one slice's worth of reading.
  // Each FOLLOWED_BY edge counts twice, once for the SAME_SESSION link it stands for; the
  // SAME_SESSION rows older versions stored beside it are not read.
  auto st = db.prepare(
      "SELECT rowid, source_id, target_id FROM memory_relationships "
      "WHERE rowid > ? AND rowid <= ? AND +relationship_type = ? ORDER BY rowid");
  // The unary plus before relationship_type keeps SQLite from using an index on that column, so
  // the rowid range bounds the scan.
  st.bind_all(edges_read_, to, episodic::FOLLOWED_BY);
  while (st.step()) {
    const auto from = topics_of(st.text(1));
    const auto into = topics_of(st.text(2));
    add_directed(from, into);
    add_directed(from, into);
    edges_read_ = st.integer(0);
  }
  edges_read_ = to;
  return to >= high;
}

bool TopicCooccurrence::catch_up_slice(int64_t max_rows) {
  Db& db = project_.db();
  try {
    const int64_t topics_high = db.query_int("SELECT MAX(rowid) FROM memory_topics").value_or(0);
    const int64_t edges_high =
        db.query_int("SELECT MAX(rowid) FROM memory_relationships").value_or(0);
    // A largest rowid below what was read means rows were deleted, so the counts are rebuilt from
    // the start.
    if (!started_ || topics_high < topics_read_ || edges_high < edges_read_) reset(topics_high);
    const bool topics_done = read_topic_rows(std::max<int64_t>(max_rows, 1));
    const bool edges_done = read_edges(std::max<int64_t>(max_rows, 1));
    return topics_done && edges_done;
  } catch (...) {
    // Unstarted counts are reset by the next call rather than continued from a half-applied slice.
    started_ = false;
    throw;
  }
}

void TopicCooccurrence::catch_up() {
  while (!catch_up_slice()) {
  }
}

std::vector<TopicPairCount> TopicCooccurrence::top(
    const std::unordered_map<uint64_t, int64_t>& counts, int64_t min_count, size_t limit,
    Top& cache) const {
  // Same bounds and no count changed since: the stored list is returned.
  if (cache.version == version_ && cache.min_count == min_count && cache.limit == limit) {
    return cache.pairs;
  }
  std::vector<std::pair<int64_t, uint64_t>> kept;
  for (const auto& [key, n] : counts) {
    if (n >= min_count) kept.emplace_back(n, key);
  }
  auto first = [&](uint64_t key) -> const std::string& {
    return topic_names_[static_cast<uint32_t>(key >> 32)];
  };
  auto second = [&](uint64_t key) -> const std::string& {
    return topic_names_[static_cast<uint32_t>(key & 0xffffffffu)];
  };
  const size_t n = std::min(limit, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                    [&](const auto& a, const auto& b) {
                      if (a.first != b.first) return a.first > b.first;
                      const std::string& a1 = first(a.second);
                      const std::string& b1 = first(b.second);
                      if (a1 != b1) return a1 < b1;
                      return second(a.second) < second(b.second);
                    });
  std::vector<TopicPairCount> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(TopicPairCount{first(kept[i].second), second(kept[i].second), kept[i].first});
  }
  cache = Top{min_count, limit, version_, out};
  return out;
}

std::vector<TopicPairCount> TopicCooccurrence::directed(int64_t min_count, size_t limit) const {
  return top(directed_, min_count, limit, directed_top_);
}

std::vector<TopicPairCount> TopicCooccurrence::shared(int64_t min_count, size_t limit) const {
  return top(shared_, min_count, limit, shared_top_);
}

asio::awaitable<void> catch_up_cooccurrence(Project& project) {
  // The counts are looked up again after each pause: a restore may drop them meanwhile.
  while (!project.ext<TopicCooccurrence>().catch_up_slice()) {
    // Posting to the coroutine's own executor lets other queued loop work run before the next
    // slice.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace korvane::priming
