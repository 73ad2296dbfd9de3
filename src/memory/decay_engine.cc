/*
 * Scores episodic memories by exponential forgetting plus a bonus for recent access, writes the
 * scores back and publishes an event for each notable change. A DecayCycle fixes its clock reading
 * at construction and keeps a rowid cursor and running totals, so it is used as: construct, call
 * step until it returns false, then finish. run_decay_cycle does a single step with the default
 * batch size; reinforce is the opposite move, raising a memory's access count and stability.
 */
#include "memory/decay_engine.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/sqlite.h"
#include "foundation/events.h"

namespace korvane::decay {

namespace {

// timedelta.total_seconds() / 3600, floored at MIN_AGE_HOURS.
double hours_between(int64_t from_micros, int64_t to_micros) {
  // Example: a gap of 5,400,000,000 microseconds is 5,400 seconds, or 1.5 hours; a negative gap,
  // from a timestamp after now, is also lifted to the floor.
  const double seconds = static_cast<double>(to_micros - from_micros) / 1e6;
  return std::max(seconds / 3600.0, MIN_AGE_HOURS);
}

// "x or default" of a numeric column: NULL and zero read as the default.
double real_or(const Statement& st, int col, double fallback) {
  // Zero reads as missing, so a stored stability of 0.0 is scored with the default.
  if (st.is_null(col)) return fallback;
  const double v = st.real(col);
  return v == 0.0 ? fallback : v;
}

// Carries from the read to the writes and events: the rowid for the UPDATE, and the id and both
// scores for the event.
struct Update {
  int64_t rowid;
  std::string id;
  double old_score;
  double new_score;
  bool decayed;
};

}  // namespace

Json DecayCycleResult::to_json() const {
  Json j = Json::object();
  j["memories_evaluated"] = memories_evaluated;
  j["memories_decayed"] = memories_decayed;
  j["memories_archived"] = memories_archived;
  j["memories_reinforced"] = memories_reinforced;
  j["avg_relevance"] = avg_relevance;
  return j;
}

double calculate_relevance(const DateTime& created_at, double stability, double decay_rate,
                           int64_t access_count, const std::optional<DateTime>& last_accessed,
                           std::chrono::system_clock::time_point now) {
  const int64_t now_us = DateTime::from_system(now).micros;
  const double t = hours_between(created_at.micros, now_us);
  // For instance, stability 1.0, rate 0.01 per hour and age 100 hours give e^-1, about 0.37.
  const double base = stability * std::exp(-decay_rate * t);
  double bonus = 0.0;
  // A positive access count with a NULL last_accessed earns no bonus.
  if (access_count > 0 && last_accessed) {
    const double h = hours_between(last_accessed->micros, now_us);
    bonus = REINFORCEMENT_FACTOR * static_cast<double>(access_count) *
            std::exp(-ACCESS_RECENCY_RATE * h);
  }
  // Clamped to [0, 1]: base 0.9 plus bonus 0.3 yields 1.0.
  return std::max(0.0, std::min(1.0, base + bonus));
}

// Captured once, so every batch of a cycle scores against and stamps the same instant.
DecayCycle::DecayCycle(Project& project, std::optional<std::string> user_id)
    : project_(project),
      user_id_(std::move(user_id)),
      now_(project.engine().engine_clock().get_current_time()),
      now_iso_(iso_format(DateTime::from_system(now_))) {}

bool DecayCycle::step(size_t max_rows) {
  Db& db = project_.db();
  // A max_rows of 0 binds LIMIT -1, which SQLite reads as no limit.
  const int64_t limit = max_rows == 0 ? -1 : static_cast<int64_t>(max_rows);
  std::vector<Update> updates;
  size_t rows_read = 0;
  {
    // Reads and writes of one batch commit together; events go out only after the commit.
    Transaction tx(db);
    {
      // Rowid order lets a batched cycle resume where it stopped; `+user_id` keeps the
      // planner on that order instead of the user index.
      auto st = db.prepare(
          user_id_ ? "SELECT rowid, id, created_at, stability, decay_rate, access_count, "
                     "last_accessed, relevance_score FROM episodic_memories "
                     "WHERE +user_id = ? AND is_decayed = 0 AND rowid > ? ORDER BY rowid LIMIT ?"
                   : "SELECT rowid, id, created_at, stability, decay_rate, access_count, "
                     "last_accessed, relevance_score FROM episodic_memories "
                     "WHERE is_decayed = 0 AND rowid > ? ORDER BY rowid LIMIT ?");
      int i = 1;
      if (user_id_) st.bind(i++, *user_id_);
      st.bind(i++, after_rowid_);
      st.bind(i++, limit);
      while (st.step()) {
        const int64_t rowid = st.integer(0);
        // The cursor moves past skipped rows too, so an unreadable row is not read again within
        // this cycle.
        after_rowid_ = rowid;
        ++rows_read;
        std::string id = st.text(1);
        const auto created_text = st.text_opt(2);
        std::optional<DateTime> created = created_text ? parse_iso(*created_text) : std::nullopt;
        std::optional<DateTime> accessed;
        // A row is scored only when created_at parses and last_accessed is NULL or parses.
        bool readable = created.has_value();
        if (readable && !st.is_null(6)) {
          accessed = parse_iso(st.text(6));
          readable = accessed.has_value();
        }
        if (!readable) {
          // One unreadable row must not stop the forgetting of every other one. The id
          // identifies it; its content never reaches the log.
          named_logger<"korvane.tcmg.decay">()->warn(
              "Decay skipped memory {}: unreadable timestamp", id);
          ++result_.memories_skipped;
          continue;
        }
        const double stability = real_or(st, 3, DEFAULT_STABILITY);
        const double rate = real_or(st, 4, DEFAULT_DECAY_RATE);
        const int64_t access_count = st.is_null(5) ? 0 : st.integer(5);
        // A NULL or zero stored score counts as 1.0 when the event compares old and new.
        const double old_score = real_or(st, 7, 1.0);
        const double score =
            calculate_relevance(*created, stability, rate, access_count, accessed, now_);
        total_ += score;
        ++result_.memories_evaluated;
        // The two thresholds are checked separately, so one row may count as both decayed and
        // archived.
        const bool decayed = score < DECAY_THRESHOLD;
        if (decayed) ++result_.memories_decayed;
        if (score < ARCHIVE_THRESHOLD) ++result_.memories_archived;
        updates.push_back(Update{rowid, std::move(id), old_score, score, decayed});
      }
    }
    // Every evaluated row is rewritten, even with an unchanged score; rows marked decayed fall out
    // of later selections, which require is_decayed = 0.
    for (const auto& u : updates) {
      db.run(
          "UPDATE episodic_memories SET relevance_score = ?, is_decayed = ?, updated_at = ? "
          "WHERE rowid = ?",
          u.new_score, u.decayed ? 1 : 0, now_iso_, u.rowid);
    }
    tx.commit();
  }
  for (const auto& u : updates) {
    // Decayed rows always publish; the rest only when the score moved by more than EVENT_MOVE.
    if (!u.decayed && std::fabs(u.new_score - u.old_score) <= EVENT_MOVE) continue;
    Json fields = Json::object();
    fields["memory_id"] = u.id;
    fields["old_score"] = py_round(u.old_score, 4);
    fields["new_score"] = py_round(u.new_score, 4);
    fields["decayed"] = u.decayed;
    fields["timestamp"] = now_iso_;  // the cycle's (engine-clock) time, as in updated_at
    publish_event(project_.engine(), "decay_event", std::move(fields), EventTime::given);
  }
  // A limited batch that came back full may have more behind it.
  return limit > 0 && rows_read == max_rows;
}

DecayCycleResult DecayCycle::finish() {
  // With nothing evaluated the average keeps its initial value, which also avoids dividing by
  // zero.
  if (result_.memories_evaluated > 0) {
    result_.avg_relevance = py_round(total_ / static_cast<double>(result_.memories_evaluated), 4);
  }
  named_logger<"korvane.tcmg.decay">()->info(
      "Decay cycle: evaluated={}, decayed={}, archived={}, avg_relevance={}",
      result_.memories_evaluated, result_.memories_decayed, result_.memories_archived,
      py_float_repr(result_.avg_relevance));
  return result_;
}

DecayCycleResult run_decay_cycle(Project& project, const std::optional<std::string>& user_id) {
  DecayCycle cycle(project, user_id);
  cycle.step();
  return cycle.finish();
}

// Stability grows by REINFORCE_STABILITY_STEP but is capped at MAX_STABILITY; last_accessed and
// updated_at share one engine-clock timestamp.
void reinforce(Project& project, const std::string& memory_id) {
  const std::string now =
      iso_format(DateTime::from_system(project.engine().engine_clock().get_current_time()));
  project.db().run(
      "UPDATE episodic_memories SET access_count = access_count + 1, last_accessed = ?, "
      "stability = MIN(stability + ?, ?), updated_at = ? WHERE id = ?",
      now, REINFORCE_STABILITY_STEP, MAX_STABILITY, now, memory_id);
  named_logger<"korvane.tcmg.decay">()->debug("Reinforced memory {}", memory_id);
}

}  // namespace korvane::decay
