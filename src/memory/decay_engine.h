// The decay engine: episodic memories fade along an exponential forgetting curve from their
// creation, with a separate bonus for recent accesses that fades on its own. A cycle writes
// each live memory's new relevance and marks it decayed (for good) once it falls below
// DECAY_THRESHOLD; decayed memories stay in the table and drop out of every query.
//
// Time comes from the engine clock (engine.engine_clock()), so time_warp ages memories.
// Plain functions and one small cycle object on a Project; engine-loop only. The callers
// hold the daemon's write lock: the cycle takes none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "base/pytime.h"
#include "foundation/engine.h"

namespace korvane::decay {

inline constexpr double DEFAULT_DECAY_RATE = 0.1;    // per hour, when the row has none
inline constexpr double DEFAULT_STABILITY = 1.0;     // when the row has none
inline constexpr double REINFORCEMENT_FACTOR = 0.2;  // relevance bonus per access
inline constexpr double ACCESS_RECENCY_RATE = 0.05;  // per hour; the bonus halves in ~13.9 h
inline constexpr double DECAY_THRESHOLD = 0.15;      // below: decayed
inline constexpr double ARCHIVE_THRESHOLD = 0.05;    // below: counted as archived
inline constexpr double MIN_AGE_HOURS = 0.001;       // floor of both elapsed times
// A move of the score by more than this publishes a decay_event.
inline constexpr double EVENT_MOVE = 0.05;
// Rows of one batch when a cycle runs in batches (the scheduler): one transaction, one hold
// of the write lock each (see docs/performance.md for the time a batch takes).
inline constexpr size_t DECAY_BATCH_ROWS = 2'000;
// reinforce(): stability gained per strong access, and its ceiling.
inline constexpr double REINFORCE_STABILITY_STEP = 0.15;
inline constexpr double MAX_STABILITY = 3.0;

struct DecayCycleResult {
  int64_t memories_evaluated = 0;   // live rows given a new relevance
  int64_t memories_decayed = 0;     // new relevance below DECAY_THRESHOLD
  int64_t memories_archived = 0;    // new relevance below ARCHIVE_THRESHOLD (also decayed)
  int64_t memories_reinforced = 0;  // stays 0: a cycle reinforces nothing
  double avg_relevance = 0.0;       // mean new relevance, round(x, 4); 0.0 when none
  // Live rows left untouched because a stored timestamp could not be read (not part of
  // the JSON form).
  int64_t memories_skipped = 0;

  // {"memories_evaluated", "memories_decayed", "memories_archived", "memories_reinforced",
  // "avg_relevance"}
  Json to_json() const;
};

// Relevance at `now`: stability * e^(-decay_rate * t) with t the hours since `created_at`
// (at least MIN_AGE_HOURS), plus 0.2 * access_count * e^(-0.05 * h) with h the hours since
// `last_accessed` (at least MIN_AGE_HOURS) when access_count > 0 and last_accessed is given;
// clamped to [0, 1]. Pure.
double calculate_relevance(const DateTime& created_at, double stability, double decay_rate,
                           int64_t access_count, const std::optional<DateTime>& last_accessed,
                           std::chrono::system_clock::time_point now);

// One pass over the live episodic memories of `project` (of `user_id` when given, of every
// user otherwise), in rowid order, split into batches. Every batch is one transaction: it
// reads its rows, writes their new relevance, is_decayed and updated_at (the engine clock's
// time, fixed when the cycle object is built), commits, and then publishes a decay_event
// for each row that decayed or moved by more than EVENT_MOVE. A row whose created_at or
// last_accessed cannot be read is skipped with one warning naming its id.
//
// Rows inserted behind the cycle's position while it is between batches are evaluated
// (with the cycle's time) when a later batch reaches them.
class DecayCycle {
 public:
  DecayCycle(Project& project, std::optional<std::string> user_id = std::nullopt);

  // Runs the next batch of at most `max_rows` rows (0: all that remain). Answers false once
  // no live row is left behind the cycle's position (the batch then did nothing).
  // Throws SqliteError; the failed batch is rolled back and earlier batches stay.
  bool step(size_t max_rows = 0);
  // The result so far with avg_relevance computed; logs the cycle's summary line.
  DecayCycleResult finish();

 private:
  Project& project_;
  std::optional<std::string> user_id_;
  std::chrono::system_clock::time_point now_;
  std::string now_iso_;
  int64_t after_rowid_ = 0;
  double total_ = 0.0;
  DecayCycleResult result_;
};

// run_decay_cycle(user_id): the whole pass as one batch, with one commit.
// Throws SqliteError (nothing is written then).
DecayCycleResult run_decay_cycle(Project& project,
                                 const std::optional<std::string>& user_id = std::nullopt);

// One strong reinforcing access: access_count + 1, last_accessed and updated_at set to the
// engine clock's time, stability + 0.15 up to 3.0. Unknown ids change nothing. Joins the
// caller's open transaction if any. Throws SqliteError.
void reinforce(Project& project, const std::string& memory_id);

}  // namespace korvane::decay
