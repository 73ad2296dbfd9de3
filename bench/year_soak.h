// A year of use in an afternoon: one project driven through the tool-call path (ToolRunner)
// for 365 simulated days while the scheduler's jobs (decay, promotion, threshold tuning,
// background priming, backup) run on the same simulated clock.
//
// Workload (all from a seeded generator): `memories` remembers in sessions of 20 to 200,
// spread over the year, 15 to 60 s apart within a session; topic tags (one to three) from
// 300 topics by a Zipf law; 2% corrections of an earlier memory, 1% near-duplicates of a
// recent one; one recall per three remembers, asking for a recent or older memory by some of
// its words; 50 planted facts stored in the first month, each asked once at the next recall
// (fresh) and once more at the end of the year.
//
// Reported per simulated month: bytes on disk per stored memory (database and write-ahead
// log), resident memory (anonymous and file pages), the longest hold of the engine loop and
// of the write lock by a background job (and which), remember and recall latencies (p50,
// p99, wall time of the tool call), decayed and promoted counts, and the planted-fact
// recall@10 (fresh in the months the facts are stored, year-old in the last one).
//
// The engine runs in-process on a temporary home with the test clock; engine loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::soak {

struct SoakOptions {
  int64_t memories = 20'000;
  int days = 365;
  int topics = 300;
  int planted_facts = 50;
  uint64_t seed = 1;
  // The backup job's interval in simulated days (the daemon's is one); 0 runs none. Each
  // backup writes a copy of the database, so a daily one over a year of a large project
  // writes many gigabytes.
  double backup_every_days = 30;
};

struct MonthReport {
  int month = 0;                // 1 to 12
  int64_t stored_memories = 0;  // rows of episodic_memories at the month's end
  int64_t live_memories = 0;    // of which not decayed
  int64_t database_bytes = 0;   // database file
  int64_t wal_bytes = 0;        // write-ahead log
  double bytes_per_memory = 0;  // (database + log) / stored memories
  int64_t rss_bytes = 0;
  int64_t rss_anon_bytes = 0;  // RssAnon: heap and stacks
  int64_t rss_file_bytes = 0;  // RssFile: mapped files (the database) and the binary
  int64_t remembers = 0;
  int64_t recalls = 0;
  double remember_p50_ms = 0, remember_p99_ms = 0;
  double recall_p50_ms = 0, recall_p99_ms = 0;
  int64_t decayed = 0;   // memories the decay job marked decayed this month
  int64_t promoted = 0;  // promotions this month
  int64_t planted_asked = 0;
  int64_t planted_found = 0;  // in the recall's first 10 episodic results
  // The longest single hold of the engine loop (one handler run, wall time) and of the
  // write lock (from the holder's start with it to its release, as the lock reports it) by
  // a background job this month, and which job it was. Beside the longest loop hold, the
  // thread CPU time it took (on a loaded machine a long wall hold with little CPU was
  // waiting for a core), and the longest hold by thread CPU time with its job.
  double loop_hold_ms = 0, lock_hold_ms = 0;
  std::string loop_hold_job, lock_hold_job;
  double loop_hold_cpu_ms = 0;
  // The engine loop thread's CPU time during the longest write-lock hold (the lock is
  // taken and released on the loop; pool work inside the hold is not counted).
  double lock_hold_cpu_ms = 0;
  double loop_cpu_hold_ms = 0;
  std::string loop_cpu_hold_job;
  int64_t backups = 0;
};

struct SoakResult {
  std::vector<MonthReport> months;
  // Remember answers by status.
  int64_t stored = 0, merged = 0, skipped = 0, failed = 0;
  int64_t recalls = 0;
  // Scheduler job runs.
  int64_t decay_runs = 0, promotion_runs = 0, tuning_runs = 0, priming_runs = 0, backup_runs = 0;
  int64_t backup_files = 0;  // backup files of the project at the end
  int64_t decayed = 0, promoted = 0;
  int64_t planted_stored = 0;
  int64_t fresh_asked = 0, fresh_found = 0;
  int64_t year_asked = 0, year_found = 0;
  // At the end: PRAGMA integrity_check answered "ok"; the ledger chain verified.
  bool integrity_ok = false;
  bool ledger_ok = false;
  int64_t receipts = 0;
  double bytes_per_memory = 0;  // at the end, after the log was checkpointed by the engine
  double seconds = 0;           // wall time of the whole run
  // detect_topic_cooccurrence at the end: read afresh (as in a new process), then again.
  double cooccurrence_first_ms = 0, cooccurrence_again_ms = 0;
  // The largest tables and indexes at the end, bytes on disk (empty without dbstat).
  std::vector<std::pair<std::string, int64_t>> largest;
};

// Runs the year. `on_month`, when given, sees each month's report as it is made.
SoakResult run_year(const SoakOptions& options,
                    const std::function<void(const MonthReport&)>& on_month = {});

// One line per month and a summary, as the benchmark prints them.
std::string format_month(const MonthReport& m);
std::string format_summary(const SoakResult& r);

}  // namespace korvane::soak
