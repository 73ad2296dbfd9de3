/*
 * Reads a user's newest live episodic memories and condenses them into JSON summaries: topic and
 * hour frequencies with a per-day average, the topic pairs held by the project's co-occurrence
 * counter, and the top topics of each hour. FirstMetCounter gives every frequency list a stable
 * tie order. The time helpers turn a parsed creation time into an hour of day and a day number
 * from its wall-clock fields. The usage pass throws on a malformed row, while the hour pass skips
 * it.
 */
#include "priming/pattern_detector.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "priming/topic_cooccurrence.h"

namespace korvane::priming {

namespace {

constexpr int64_t kMicrosPerHour = 3600LL * 1000000LL;
constexpr int64_t kMicrosPerDay = 24 * kMicrosPerHour;

// Counts keyed by first appearance, so that a stable sort by count keeps equal counts in
// the order they were first met (the order the summaries promise).
template <class K>
class FirstMetCounter {
 public:
  // try_emplace stores the next slot index only for a new key; a repeat finds its slot and only
  // the count grows. Adding a, b, a gives [(a,2),(b,1)].
  void add(const K& key) {
    auto [it, fresh] = index_.try_emplace(key, counts_.size());
    if (fresh) counts_.emplace_back(key, 0);
    ++counts_[it->second].second;
  }
  // The `n` most counted, most counted first, ties in first-met order.
  std::vector<std::pair<K, int64_t>> most_common(size_t n) const {
    // Sorts a copy, so the counter can keep counting. The stable sort keeps first-met order among
    // equal counts: [(a,1),(b,2),(c,1)] becomes b, a, c.
    std::vector<std::pair<K, int64_t>> out = counts_;
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > n) out.resize(n);
    return out;
  }
  bool empty() const { return counts_.empty(); }

 private:
  std::vector<std::pair<K, int64_t>> counts_;
  std::map<K, size_t> index_;
};

// The wall-clock fields of a stored time, as its text states them (an offset is kept, not
// folded into UTC; stored times are UTC).
int64_t field_micros(const DateTime& t) {
  // Adding the stated offset yields the local wall-clock reading of a zoned time; a time without a
  // zone uses its micros unchanged.
  return t.micros + (t.has_zone ? static_cast<int64_t>(t.utc_offset_seconds) * 1000000 : 0);
}
// Rounds toward negative infinity where C++ division truncates: -1 / 3600000000 gives -1 instead
// of 0, so times before the epoch fall into the right hour and day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int hour_of(const DateTime& t) {
  // The hour count can be negative, and % keeps its sign in C++; adding 24 and taking % 24 again
  // maps -1 to 23.
  return static_cast<int>(floor_div(field_micros(t), kMicrosPerHour) % 24 + 24) % 24;
}
int64_t day_of(const DateTime& t) { return floor_div(field_micros(t), kMicrosPerDay); }

// The stored tag list; nullopt when the text is not a JSON list of texts. NULL or empty
// text is an empty list.
std::optional<std::vector<std::string>> parse_tags(const std::optional<std::string>& text) {
  std::vector<std::string> tags;
  if (!text || text->empty()) return tags;
  Json parsed;
  if (!py_loads(*text, parsed)) return std::nullopt;
  // A stored JSON null counts as an empty list, not as malformed.
  if (parsed.is_null()) return tags;
  if (!parsed.is_array()) return std::nullopt;
  for (const Json& t : parsed) {
    if (!t.is_string()) return std::nullopt;
    tags.push_back(t.get<std::string>());
  }
  return tags;
}

}  // namespace

Json detect_usage_patterns(Project& project, const std::string& user_id) {
  auto st = project.db().prepare(
      "SELECT topic_tags, created_at FROM episodic_memories "
      "WHERE user_id = ? AND is_decayed = 0 ORDER BY created_at DESC LIMIT ?");
  st.bind_all(user_id, PATTERN_MEMORY_LIMIT);
  FirstMetCounter<std::string> topics;
  FirstMetCounter<int> hours;
  std::set<int64_t> days;
  int64_t rows = 0;
  while (st.step()) {
    ++rows;
    auto tags = parse_tags(st.text_opt(0));
    // One bad row fails the whole summary rather than being skipped.
    if (!tags) throw Error("malformed topic_tags in episodic memory");
    for (const auto& tag : *tags) topics.add(tag);
    auto created = st.text_opt(1);
    // A row without a creation time still counts in rows and contributes its tags, but it adds no
    // hour or day, so it raises the per-day average.
    if (created && !created->empty()) {
      auto when = parse_iso(*created);
      if (!when) throw Error("Invalid isoformat string: '" + *created + "'");
      hours.add(hour_of(*when));
      days.insert(day_of(*when));
    }
  }

  Json out;
  out["user_id"] = user_id;
  out["patterns_detected"] = rows > 0;
  Json common = Json::array();
  for (const auto& [topic, n] : topics.most_common(10)) {
    common.push_back(Json{{"topic", topic}, {"frequency", n}});
  }
  Json active = Json::array();
  for (const auto& [hour, n] : hours.most_common(5)) {
    active.push_back(Json{{"hour", hour}, {"frequency", n}});
  }
  out["common_topics"] = std::move(common);
  out["active_hours"] = std::move(active);
  // With no rows, total_memories_analyzed and date_range_days are left out.
  if (rows == 0) {
    out["avg_memories_per_day"] = 0;
    return out;
  }
  // The day count is at least 1, so rows that all lack times still divide safely. 7 rows over 3
  // distinct days give 7 / 3 = 2.3.
  int64_t day_count = std::max<int64_t>(1, static_cast<int64_t>(days.size()));
  out["avg_memories_per_day"] =
      py_round(static_cast<double>(rows) / static_cast<double>(day_count), 1);
  out["total_memories_analyzed"] = rows;
  out["date_range_days"] = day_count;
  return out;
}

Json detect_topic_cooccurrence(Project& project, const std::string& user_id) {
  auto& counts = project.ext<TopicCooccurrence>();
  // Brings the counts up to date with rows stored since the previous call before any list is read.
  counts.catch_up();
  Json pairs = Json::array();
  auto add = [&](std::vector<TopicPairCount> list) {
    for (auto& p : list) {
      pairs.push_back(Json{{"topic_a", std::move(p.topic_a)},
                           {"topic_b", std::move(p.topic_b)},
                           {"count", p.count}});
    }
  };
  // Directed pairs come first and shared pairs are appended after them, each list with its own
  // minimum count and limit.
  add(counts.directed(COOCCURRENCE_DIRECTED.min_count, COOCCURRENCE_DIRECTED.limit));
  add(counts.shared(COOCCURRENCE_SHARED.min_count, COOCCURRENCE_SHARED.limit));
  // total_pairs covers both lists together.
  size_t total = pairs.size();
  Json out;
  out["user_id"] = user_id;
  out["cooccurrences"] = std::move(pairs);
  out["total_pairs"] = total;
  return out;
}

Json detect_time_topic_patterns(Project& project, const std::string& user_id) {
  auto st = project.db().prepare(
      "SELECT topic_tags, created_at FROM episodic_memories "
      "WHERE user_id = ? AND is_decayed = 0 AND topic_tags != '[]' "
      "ORDER BY created_at DESC LIMIT ?");
  st.bind_all(user_id, PATTERN_MEMORY_LIMIT);
  std::map<int, FirstMetCounter<std::string>> by_hour;
  while (st.step()) {
    auto tags = parse_tags(st.text_opt(0));
    // Unlike the usage pass, a malformed row is skipped here.
    if (!tags) continue;
    auto created = st.text_opt(1);
    if (!created || created->empty() || tags->empty()) continue;
    auto when = parse_iso(*created);
    if (!when) continue;
    // std::map keeps the hours ascending, which is the order the output object is built in.
    auto& counter = by_hour[hour_of(*when)];
    for (const auto& tag : *tags) counter.add(tag);
  }
  Json hour_topics = Json::object();
  for (const auto& [hour, counter] : by_hour) {
    Json top = Json::array();
    for (const auto& [topic, n] : counter.most_common(3)) {
      top.push_back(Json{{"topic", topic}, {"count", n}});
    }
    hour_topics[std::to_string(hour)] = std::move(top);
  }
  size_t hours = hour_topics.size();
  Json out;
  out["user_id"] = user_id;
  out["hour_topics"] = std::move(hour_topics);
  out["hours_with_data"] = hours;
  return out;
}

}  // namespace korvane::priming
