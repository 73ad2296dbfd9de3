// Segmentation: episodic memories in three temperature bands by age and use ("active":
// young, recently used or often used; "warm": older; "cold": oldest), and a cascading search
// that asks the active band first and goes on to warm and cold only while too few results
// have been found. Both work over the episodic query; recall does not use them (see
// docs/architecture.md for who does).
//
// Time is the real UTC clock (engine.clock().wall_now()), not the warped engine clock.
// Engine-loop only; cascading_search writes what the episodic query writes (access
// reinforcement of every memory that query returns), so a caller holds the write lock
// when it needs one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/pytime.h"
#include "foundation/engine.h"
#include "memory/memory_records.h"

namespace korvane::segmentation {

// Segment names (returned to callers; stable).
inline constexpr const char* ACTIVE = "active";
inline constexpr const char* WARM = "warm";
inline constexpr const char* COLD = "cold";

struct SegmentationPolicy {
  int64_t active_days = 90;              // band limit of active
  int64_t warm_days = 365;               // band limit of warm
  int64_t overlap_days = 14;             // carried; not consulted here
  int64_t importance_pin_threshold = 5;  // accesses that keep a memory active at any age
  bool compress_cold = true;             // carried; not consulted here
};

inline const SegmentationPolicy DEFAULT_POLICY{};

// A timestamp given as a value or as ISO 8601 text.
using TimeValue = std::variant<DateTime, std::string>;

// The instant of `value`: a zone-less value is UTC; a text is read as ISO 8601 (a trailing
// "Z" as "+00:00"); a text that does not parse counts as `now`. Pure.
DateTime read_time(const TimeValue& value, std::chrono::system_clock::time_point now);

// The segment of a memory at `now`, rules in order: access_count >= pin threshold: active;
// last_accessed fewer than active_days whole days ago: active; created fewer than
// active_days whole days ago: active; fewer than warm_days: warm; otherwise cold. Whole
// days are rounded down. Pure.
std::string compute_segment(const TimeValue& created_at, int64_t access_count,
                            const std::optional<TimeValue>& last_accessed,
                            std::chrono::system_clock::time_point now,
                            const SegmentationPolicy& policy = DEFAULT_POLICY);

struct CascadeOptions {
  int64_t max_results = 10;
  int64_t min_active_results = 3;
  SegmentationPolicy policy = DEFAULT_POLICY;
};

// Live memories of user "local" for `query_text`, band by band: the active band (created at
// or after now - active_days), then, while fewer than min_active_results were found, the
// warm band (from now - warm_days up to the active cut-off), then the cold band (before
// now - warm_days). Each band runs the episodic query with limit 3 x its share and keeps the
// memories whose created_at falls in the band (compared as instants, whatever text form
// they were stored in), in the query's ranking; bands are concatenated, never re-ranked,
// and the whole is cut to max_results. `query_embedding` is accepted and not used: the
// episodic query embeds the text itself. Throws what the episodic query throws.
boost::asio::awaitable<std::vector<EpisodicMemory>> cascading_search(
    Project& project, std::string query_text, std::optional<Embedding> query_embedding = {},
    CascadeOptions options = {});

}  // namespace korvane::segmentation
