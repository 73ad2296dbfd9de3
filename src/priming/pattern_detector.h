// Usage pattern detection: three read-only passes over a project's episodic memories and
// their relationship graph, condensed into the summaries topic prediction works from (most
// common topics and active hours, topics that occur together, topics of each hour of the
// day). Hours and days are those of the stored creation times, which are UTC.
//
// Plain functions on a Project; engine-loop only, synchronous SQL, nothing written.
// Co-occurrence counts are kept per project (topic_cooccurrence.h).
// Database errors propagate as SqliteError.
#pragma once

#include <string>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane::priming {

// At most this many newest live memories are read by the usage and time-topic passes.
inline constexpr int64_t PATTERN_MEMORY_LIMIT = 200;

// {user_id, patterns_detected, common_topics: [{topic, frequency}] (top 10),
//  active_hours: [{hour, frequency}] (top 5), avg_memories_per_day, total_memories_analyzed,
//  date_range_days}; without memories only the first five keys (average 0). Equal counts
// keep first-met order (rows newest first, tags in stored order). A row whose tags are not
// a JSON list of texts, or whose creation time does not parse, throws Error.
Json detect_usage_patterns(Project& project, const std::string& user_id);

struct CooccurrenceList {
  int64_t min_count;
  size_t limit;
};
inline constexpr CooccurrenceList COOCCURRENCE_DIRECTED{2, 30};
inline constexpr CooccurrenceList COOCCURRENCE_SHARED{3, 20};

// {user_id, cooccurrences: [{topic_a, topic_b, count}], total_pairs}: directed pairs over
// FOLLOWED_BY edges (each also the pair's SAME_SESSION link) and topic neighbours counted at
// least twice (top 30),
// then unordered pairs of one memory's topics counted at least three times (top 20); equal
// counts by names. The counts cover the whole project; `user_id` is only echoed. Reads only
// what was stored since the last call (topic_cooccurrence.h); the first call of a process
// reads everything, which catch_up_cooccurrence does in slices beforehand.
Json detect_topic_cooccurrence(Project& project, const std::string& user_id);

// {user_id, hour_topics: {"<hour>": [{topic, count}] (top 3)}, hours_with_data}, hours
// ascending, keys as decimal texts. Rows with malformed tags or times are skipped.
Json detect_time_topic_patterns(Project& project, const std::string& user_id);

}  // namespace korvane::priming
