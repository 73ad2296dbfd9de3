/*
 * Sorts episodic memories into active, warm and cold bands by age and use, and runs a search that
 * asks the bands newest first until enough results turn up. compute_segment reads each timestamp
 * through read_time and compares whole elapsed days with the policy's limits. cascading_search
 * takes two cut-off instants from the wall clock once, then calls segment_query for each band with
 * the share of max_results still open and appends the bands in order. segment_query over-fetches
 * from the episodic query and filters by created_at, so a band can come back shorter than its
 * share.
 */
#include "memory/segmentation.h"

#include <algorithm>

#include "base/log.h"
#include "memory/episodic_store.h"

namespace korvane::segmentation {

namespace {

// A fixed 86,400-second day; both the band cut-offs and the whole-day counts rest on it.
constexpr int64_t kDayMicros = int64_t{86'400} * 1'000'000;

// timedelta.days of (to - from): whole days, rounded toward negative infinity.
int64_t whole_days(int64_t from_micros, int64_t to_micros) {
  const int64_t d = to_micros - from_micros;
  // Floor division, not truncation: d = -1 microsecond gives -((1 + kDayMicros - 1) / kDayMicros)
  // = -1 rather than 0, and 1.5 days gives 1.
  return d >= 0 ? d / kDayMicros : -((-d + kDayMicros - 1) / kDayMicros);
}

// One band: the episodic query's ranking, kept to created_at in [since, until).
boost::asio::awaitable<std::vector<EpisodicMemory>> segment_query(Project& project,
                                                                  const std::string& query_text,
                                                                  std::optional<int64_t> since,
                                                                  std::optional<int64_t> until,
                                                                  int64_t limit) {
  // Three times the share is fetched because the band filter below drops memories outside the
  // window; when most of the ranking lies in other bands, the band can still come back short.
  auto found = co_await episodic::query(project, "local", query_text, 3 * limit);
  std::vector<EpisodicMemory> kept;
  for (auto& m : found) {
    // A limit of zero or below keeps nothing, since 0 >= limit already holds on the first memory.
    if (static_cast<int64_t>(kept.size()) >= limit) break;
    // Instants, not texts: stored times come in several text forms ("...Z" with
    // milliseconds, "+00:00" with microseconds, other offsets), which do not sort as text.
    const int64_t created = m.created_at.micros;
    if (since && created < *since) continue;
    if (until && created >= *until) continue;
    kept.push_back(std::move(m));
  }
  co_return kept;
}

}  // namespace

DateTime read_time(const TimeValue& value, std::chrono::system_clock::time_point now) {
  // Unparsed text falls back to `now`, so a memory with an unreadable timestamp has age zero and
  // counts as active.
  if (const auto* t = std::get_if<DateTime>(&value)) return *t;
  if (auto parsed = parse_iso(std::get<std::string>(value))) return *parsed;
  return DateTime::from_system(now);
}

std::string compute_segment(const TimeValue& created_at, int64_t access_count,
                            const std::optional<TimeValue>& last_accessed,
                            std::chrono::system_clock::time_point now,
                            const SegmentationPolicy& policy) {
  // The pin check runs first, so with the default threshold of 5 a memory read five times stays
  // active whatever its timestamps say.
  if (access_count >= policy.importance_pin_threshold) return ACTIVE;
  const int64_t now_us = DateTime::from_system(now).micros;
  // A last_accessed in the future gives negative whole days, which is below active_days, so such a
  // memory is active.
  if (last_accessed &&
      whole_days(read_time(*last_accessed, now).micros, now_us) < policy.active_days) {
    return ACTIVE;
  }
  // With the default policy, a memory created 100 days ago is not under 90 but is under 365, so
  // warm; one created 400 days ago is cold.
  const int64_t age_days = whole_days(read_time(created_at, now).micros, now_us);
  if (age_days < policy.active_days) return ACTIVE;
  if (age_days < policy.warm_days) return WARM;
  return COLD;
}

boost::asio::awaitable<std::vector<EpisodicMemory>> cascading_search(
    Project& project, std::string query_text, std::optional<Embedding> /*query_embedding*/,
    CascadeOptions options) {
  // Both cut-offs come from one reading of the clock, so the bands adjoin without gap or overlap:
  // active [active_cutoff, ∞), warm [warm_cutoff, active_cutoff), cold before warm_cutoff.
  const int64_t now_us = DateTime::from_system(project.engine().clock().wall_now()).micros;
  const int64_t active_cutoff = now_us - options.policy.active_days * kDayMicros;
  const int64_t warm_cutoff = now_us - options.policy.warm_days * kDayMicros;

  auto active =
      co_await segment_query(project, query_text, active_cutoff, std::nullopt, options.max_results);
  const auto n_active = static_cast<int64_t>(active.size());
  if (n_active >= options.min_active_results) {
    named_logger<"korvane.segmentation">()->debug(
        "Segmentation: ACTIVE yielded {} — skipping warm/cold", n_active);
    co_return active;
  }

  // The warm share is what active left open: with max_results 10 and two active hits, warm asks
  // for 8 and the query fetches 24.
  auto warm = co_await segment_query(project, query_text, warm_cutoff, active_cutoff,
                                     options.max_results - n_active);
  const auto n_warm = static_cast<int64_t>(warm.size());
  std::vector<EpisodicMemory> out = std::move(active);
  for (auto& m : warm) out.push_back(std::move(m));
  if (n_active + n_warm >= options.min_active_results) {
    named_logger<"korvane.segmentation">()->debug(
        "Segmentation: ACTIVE+WARM yielded {} — skipping cold", n_active + n_warm);
    co_return out;
  }

  auto cold = co_await segment_query(project, query_text, std::nullopt, warm_cutoff,
                                     options.max_results - n_active - n_warm);
  named_logger<"korvane.segmentation">()->debug(
      "Segmentation: full cascade yielded active={} warm={} cold={}", n_active, n_warm,
      cold.size());
  for (auto& m : cold) out.push_back(std::move(m));
  // The clamp at zero makes a negative max_results end as an empty list instead of an erase before
  // begin().
  if (static_cast<int64_t>(out.size()) > options.max_results) {
    out.erase(out.begin() + std::max<int64_t>(options.max_results, 0), out.end());
  }
  co_return out;
}

}  // namespace korvane::segmentation
