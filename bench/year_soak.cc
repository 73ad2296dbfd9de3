/*
 * Simulates a year of use of one project on a test engine driven by a fake clock: remember calls
 * grouped into sessions spread over the days, a recall after every third remember, and the
 * daemon's upkeep jobs run by a scheduler ticked as simulated time passes. Facts built from
 * made-up words are planted in the first month, asked right after storing and again at the year's
 * end, giving a recall@10 figure. Each month boundary closes a MonthReport with sizes, memory use,
 * latency percentiles and the longest loop and write-lock holds by a job. The run ends with
 * integrity, ledger and table-size checks. run_year builds one run and returns its SoakResult,
 * which format_month and format_summary render as text.
 */
#include "year_soak.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "admission/ima_metrics.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "daemon/scheduler.h"
#include "foundation/settings.h"
#include "ledger/ledger.h"
#include "priming/background_priming.h"
#include "priming/pattern_detector.h"
#include "support/fake_clock.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/tool_runner.h"
#include "tools/upkeep_jobs.h"

namespace korvane::soak {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr double kDay = 86'400.0;

const std::vector<std::string> kVerbs = {
    "moved",   "replaced", "split",    "merged",      "cached",    "retried",    "throttled",
    "sharded", "indexed",  "batched",  "validated",   "encrypted", "compressed", "archived",
    "rewrote", "pinned",   "upgraded", "rolled back", "profiled",  "documented"};
const std::vector<std::string> kComponents = {
    "service", "worker", "endpoint", "client",    "job",      "module",    "table",
    "index",   "schema", "cache",    "queue",     "consumer", "handler",   "controller",
    "page",    "form",   "script",   "container", "cluster",  "bucket",    "stream",
    "gateway", "proxy",  "replica",  "dashboard", "report",   "migration", "config"};
const std::vector<std::string> kTools = {
    "postgres", "mysql",   "redis",   "kafka",  "rabbitmq",  "nginx",  "envoy",
    "grpc",     "graphql", "docker",  "helm",   "terraform", "vault",  "consul",
    "sqlite",   "duckdb",  "airflow", "celery", "temporal",  "sentry", "grafana"};
const std::vector<std::string> kReasons = {
    "latency",         "memory pressure", "cost",         "outages",    "flaky tests",
    "throughput",      "security",        "compliance",   "simplicity", "durability",
    "lock contention", "timeouts",        "backpressure", "disk bloat", "clock drift"};
// 28 syllables, so three-syllable words have 28^3 = 21,952 spellings and four-syllable words
// 614,656.
const std::vector<std::string> kSyllables = {
    "ka",  "lo",  "mi", "ra",  "ten", "vo",  "zu", "pel", "dor", "fin", "gra", "hux", "jo",  "ke",
    "lum", "nor", "pa", "qui", "sel", "tor", "ux", "wen", "yal", "bri", "cas", "dex", "fal", "gim"};

// Words made of syllables, distinct from each other and from the vocabulary above.
std::vector<std::string> made_up_words(std::mt19937_64& random, size_t n, size_t syllables,
                                       std::set<std::string>& taken) {
  std::vector<std::string> out;
  // Draws until n new words are found, so n must stay below the spellings still free for this
  // syllable count or the loop keeps drawing.
  std::uniform_int_distribution<size_t> pick(0, kSyllables.size() - 1);
  while (out.size() < n) {
    std::string w;
    for (size_t i = 0; i < syllables; ++i) w += kSyllables[pick(random)];
    // insert().second is false for a word already in `taken`, which is then redrawn; `taken` keeps
    // every word handed out, so later calls avoid them too.
    if (taken.insert(w).second) out.push_back(w);
  }
  return out;
}

// The parts a generated memory was built from, kept so corrections, near-duplicates and recall
// questions can reuse them.
struct Remembered {
  std::string content;
  std::vector<std::string> tags;
  std::string verb, component, topic, tool, reason;
};

// A planted fact; an empty id makes ask() score it as a miss.
struct Fact {
  std::string content;
  std::string question;
  std::string id;  // set once stored
};

// Nearest-rank percentile on a sorted copy: index ceil(p*n)-1, e.g. n = 200, p = 0.99 gives index
// 197, the 198th smallest; n = 5, p = 0.5 gives index 2. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

int64_t bytes_on_disk(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload makes a missing file, such as a log not yet created, read as 0 bytes
  // instead of throwing.
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// A line of /proc/self/status in bytes ("VmRSS", "RssAnon", "RssFile"), 0 when absent.
int64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = key + ":";
  while (std::getline(in, line)) {
    // A line reads like "VmRSS:   12345 kB"; stoll skips the spaces and stops at " kB", and the
    // kibibytes are turned into bytes.
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

Json parse_answer(const ToolResult& result) {
  Json answer;
  // Anything other than a first item whose "text" is a JSON string gives an empty object, so
  // callers' value() lookups fall back to their defaults.
  if (result.empty() || !result[0].contains("text") || !result[0]["text"].is_string() ||
      !py_loads(result[0]["text"].get<std::string>(), answer)) {
    return Json::object();
  }
  return answer;
}

// The test settings, with the project connections' mapped size and page cache taken from
// the environment as the daemon takes them (KORVANE_DB_MMAP_SIZE, KORVANE_DB_CACHE_SIZE).
Settings soak_settings() {
  Settings s = testing::test_settings();
  // Only the two database fields come from the environment; every other setting stays as the test
  // settings have it.
  const Settings from_env = load_settings(process_environment(), s.project_cwd);
  s.db_mmap_size = from_env.db_mmap_size;
  s.db_cache_size = from_env.db_cache_size;
  return s;
}

class YearRun {
 public:
  // The members are built in declaration order: random_ is seeded before the topics are drawn, and
  // clock_ exists before te_ takes its address.
  YearRun(const SoakOptions& options, const std::function<void(const MonthReport&)>& on_month)
      : options_(options),
        on_month_(on_month),
        random_(options.seed),
        te_(soak_settings(), &clock_),
        project_(te_.default_project()),
        scheduler_(*te_.engine, te_.engine->ext<ToolRunner>().write_lock()) {
    // Encryption is made ready before the first remember, which encrypts.
    get_encryption_engine(project_).ensure_ready_blocking();
    std::set<std::string> taken(kVerbs.begin(), kVerbs.end());
    topics_ = made_up_words(random_, static_cast<size_t>(options_.topics), 3, taken);
    // Zipf weights: the k-th topic is asked for in proportion to 1 / k.
    std::vector<double> weights;
    // With 4 topics the weights are 1, 0.5, 0.333 and 0.25, so the first topic is drawn 1 / 2.083,
    // about 48% of the time.
    for (int k = 1; k <= options_.topics; ++k) weights.push_back(1.0 / k);
    zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    // Drawn after the topics with the same `taken` set, so no fact word equals a topic; each fact
    // takes two words.
    const auto fact_words =
        made_up_words(random_, static_cast<size_t>(options_.planted_facts) * 2, 4, taken);
    for (int i = 0; i < options_.planted_facts; ++i) {
      const std::string& a = fact_words[2 * static_cast<size_t>(i)];
      const std::string& b = fact_words[2 * static_cast<size_t>(i) + 1];
      // Fact i listens on port 20000 + 37 i, e.g. fact 3 on 20111.
      const std::string port = std::to_string(20'000 + i * 37);
      facts_.push_back(Fact{"The " + a + " exporter keeps its nightly snapshots in the " + b +
                                " bucket and listens on port " + port + ".",
                            "where does the " + a + " exporter keep nightly snapshots", ""});
    }
    add_jobs();
    watch_lock();
  }
  // The hold observer lives in the engine's write lock and captures this run, so it is cleared
  // before the run's members go.
  ~YearRun() { te_.engine->ext<ToolRunner>().write_lock().set_hold_observer({}); }
  YearRun(const YearRun&) = delete;
  YearRun& operator=(const YearRun&) = delete;

  SoakResult run() {
    const auto started = Clock::now();
    plan_sessions();
    // Session starts are seconds from this point; now() subtracts it from the fake clock.
    start_ = clock_.mono;
    size_t planted_next = 0;
    int64_t done = 0;
    for (const auto& session : sessions_) {
      // Between sessions the engine is idle: its checkpointer empties the write-ahead log
      // after a second of real time without commits, which the simulated clock does not
      // give it; the same truncation is done here instead.
      checkpoint();
      advance_to(session.start);
      for (int64_t i = 0; i < session.size; ++i, ++done) {
        // planted_at_ holds sorted positions among all remembers (counted by `done`), so a planted
        // fact takes the place of a generated memory and the total count stays options_.memories.
        if (planted_next < planted_at_.size() && done == planted_at_[planted_next]) {
          remember_fact(planted_next++);
        } else {
          remember_generated();
        }
        // Every third remember, 5 simulated seconds pass and one recall is made.
        if (++since_recall_ == 3) {
          since_recall_ = 0;
          advance(5);
          recall_next();
        }
        advance(std::uniform_real_distribution<double>(15, 60)(random_));
      }
    }
    // The end of the year: every planted fact asked once more, then the engine is idle.
    checkpoint();
    // One hour before the year's end: with 365 days, 31,536,000 - 3,600 = 31,532,400 s.
    advance_to(static_cast<double>(options_.days) * kDay - 3600);
    // Only the facts already reached are asked; one whose store did not answer "stored" has no id
    // and counts as asked but not found.
    for (size_t i = 0; i < planted_next; ++i) {
      ++result_.year_asked;
      ++month_.planted_asked;
      if (ask(facts_[i].question, facts_[i].id)) {
        ++result_.year_found;
        ++month_.planted_found;
      }
    }
    checkpoint();
    while (month_index_ < 12) close_month();
    finish();
    result_.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result_;
  }

 private:
  struct Session {
    double start;  // seconds from the year's start
    int64_t size;
  };

  void plan_sessions() {
    // Session sizes are drawn from 20 to 200 until the memories are used up; the last one takes
    // what is left, so it can be smaller than 20.
    std::uniform_int_distribution<int64_t> size(20, 200);
    int64_t left = options_.memories;
    std::vector<int64_t> sizes;
    while (left > 0) {
      const int64_t n = std::min(left, size(random_));
      sizes.push_back(n);
      left -= n;
    }
    const double span = static_cast<double>(options_.days) * kDay;
    double earliest = 0;
    int64_t first_month = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Evenly spread over the year, each starting in working hours.
      const double day =
          std::floor(span / kDay * static_cast<double>(i) / static_cast<double>(sizes.size()));
      // Between 09:00 and 17:00 of that day.
      double start =
          day * kDay + 9 * 3600 + std::uniform_real_distribution<double>(0, 8 * 3600)(random_);
      // Pushed past the previous session's latest possible end plus ten minutes, so sessions never
      // overlap, even if that moves one past working hours.
      start = std::max(start, earliest);
      sessions_.push_back(Session{start, sizes[i]});
      // A session takes at most 60 s per remember plus the recalls' 5 s.
      earliest = start + static_cast<double>(sizes[i]) * 65 + 600;
      // Counts the remembers of sessions that start in the first twelfth of the year.
      if (start < span / 12) first_month += sizes[i];
    }
    // The planted facts go to the first month (to the first remembers when it has fewer).
    first_month = std::max<int64_t>(first_month, options_.planted_facts);
    // Positions are drawn without repeats from the first month's remembers (at least as many as
    // the facts, at most all memories), then sorted so run() can consume them in order; e.g. 500
    // and 20 facts give 20 distinct positions in [0, 500).
    std::vector<int64_t> positions(static_cast<size_t>(std::min(first_month, options_.memories)));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int64_t>(i);
    std::shuffle(positions.begin(), positions.end(), random_);
    positions.resize(std::min(positions.size(), static_cast<size_t>(options_.planted_facts)));
    std::sort(positions.begin(), positions.end());
    planted_at_ = positions;
  }

  // Each job's coroutine names itself through begin_job first, so the hold figures charge its
  // handlers to it, and it counts its own runs and results in result_ and month_.
  void add_jobs() {
    using daemon::JobOutcome;
    AsyncMutex* lock = &te_.engine->ext<ToolRunner>().write_lock();
    Engine* engine = te_.engine.get();
    scheduler_.add_job({"decay", daemon::DECAY_INTERVAL, true,
                        [this, lock](Project* p) -> asio::awaitable<JobOutcome> {
                          begin_job("decay");
                          const auto r = co_await upkeep::run_decay_in_batches(*p, *lock);
                          ++result_.decay_runs;
                          result_.decayed += r.memories_decayed;
                          month_.decayed += r.memories_decayed;
                          co_return JobOutcome::kRan;
                        }});
    scheduler_.add_job({"promotion", daemon::PROMOTION_INTERVAL, true,
                        [this, lock](Project* p) -> asio::awaitable<JobOutcome> {
                          begin_job("promotion");
                          const auto r = co_await upkeep::run_promotion_in_steps(*p, *lock);
                          ++result_.promotion_runs;
                          result_.promoted += r.promotions_executed;
                          month_.promoted += r.promotions_executed;
                          co_return JobOutcome::kRan;
                        }});
    scheduler_.add_job({"ima", daemon::IMA_INTERVAL, false,
                        [this, lock, engine](Project*) -> asio::awaitable<JobOutcome> {
                          begin_job("tuning");
                          admission::get_metrics(*engine).auto_tune_thresholds();
                          {
                            // The thresholds are tuned outside the write lock; only persisting the
                            // metrics holds it.
                            auto guard = co_await lock->lock();
                            admission::persist_metrics(*engine);
                          }
                          ++result_.tuning_runs;
                          co_return JobOutcome::kRan;
                        }});
    scheduler_.add_job(
        {"pmp", daemon::PMP_INTERVAL, true, [this](Project* p) -> asio::awaitable<JobOutcome> {
           begin_job("priming");
           const bool ran = co_await priming::run_background_priming(*p);
           if (ran) ++result_.priming_runs;
           // A priming pass that reports it did not run is returned as kDisabled and not counted.
           co_return ran ? JobOutcome::kRan : JobOutcome::kDisabled;
         }});
    // The backup job is only added for a positive interval, which is given in days and scheduled
    // in seconds.
    if (options_.backup_every_days > 0) {
      scheduler_.add_job({"backup", options_.backup_every_days * kDay, false,
                          [this, lock, engine](Project*) -> asio::awaitable<JobOutcome> {
                            begin_job("backup");
                            co_await daemon::Scheduler::run_backup_job(*engine, *lock);
                            ++result_.backup_runs;
                            ++month_.backups;
                            co_return JobOutcome::kRan;
                          }});
    }
  }

  // Backup files of the project on disk (the job keeps the newest ten).
  int64_t backup_files() {
    // The error_code overloads make a missing backup directory count as 0 files.
    std::error_code ec;
    int64_t n = 0;
    const std::filesystem::path dir = te_.engine->home() / "backups" / project_.hash();
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.is_regular_file(ec)) ++n;
    }
    return n;
  }

  // job_ is read by timed_tick and by the lock observer; the handlers of a tick that run before a
  // job names itself keep an empty name and are not counted.
  void begin_job(const char* name) { job_ = name; }

  // Keeps the month's longest write-lock hold by a job, with the thread CPU time spent in it.
  void note_lock_hold(double ms, double cpu_ms, const std::string& job) {
    if (ms > month_.lock_hold_ms) {
      month_.lock_hold_ms = ms;
      month_.lock_hold_cpu_ms = cpu_ms;
      month_.lock_hold_job = job;
    }
  }
  // Two separate maxima: the longest wall-clock handler and the handler that spent the most CPU,
  // which can be different handlers.
  void note_loop_hold(double ms, double cpu_ms, const std::string& job) {
    if (ms > month_.loop_hold_ms) {
      month_.loop_hold_ms = ms;
      month_.loop_hold_cpu_ms = cpu_ms;
      month_.loop_hold_job = job;
    }
    if (cpu_ms > month_.loop_cpu_hold_ms) {
      month_.loop_cpu_hold_ms = cpu_ms;
      month_.loop_cpu_hold_job = job;
    }
  }

  // CPU time of the calling thread only, in milliseconds; work done on other threads is not in it.
  static double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }

  // Between sessions the engine's checkpointer truncates the log from its own thread and
  // connection once a second passes without commits, a second the simulated clock never
  // gives it; the same is done here on a connection of its own, off the engine loop as in
  // the engine (so it is no hold of the loop).
  void checkpoint() {
    // A fresh connection opened on a thread that is joined at once, so checkpoint() returns only
    // when the log is truncated.
    auto truncate = [path = project_.db_path().string()] {
      std::unique_ptr<Db> conn = Db::open(path, 5000);
      conn->checkpoint_truncate();
    };
    std::thread(truncate).join();
  }

  // Every hold of the write lock, as the lock reports it: the ones that start while a job
  // runs in a tick are the job's (no tool call runs during a tick).
  void watch_lock() {
    // Called with true on acquiring and false on releasing; a hold taken outside a tick or before
    // a job names itself leaves lock_job_ empty, so its release is ignored.
    te_.engine->ext<ToolRunner>().write_lock().set_hold_observer([this](bool held) {
      if (held) {
        lock_since_ = Clock::now();
        lock_cpu_since_ = thread_cpu_ms();
        lock_job_ = in_tick_ ? job_ : std::string();
      } else if (!lock_job_.empty()) {
        note_lock_hold(
            std::chrono::duration<double, std::milli>(Clock::now() - lock_since_).count(),
            thread_cpu_ms() - lock_cpu_since_, lock_job_);
        lock_job_.clear();
      }
    });
  }

  // One scheduler tick, timing each handler the loop runs (wall and thread CPU time): a
  // handler is one uninterrupted hold of the loop. While the tick's coroutine is away on
  // the pool the loop is idle and polled again shortly.
  void timed_tick() {
    bool done = false;
    std::exception_ptr error;
    // The completion handler records the tick's exception and ends the polling loop below.
    asio::co_spawn(te_.io, scheduler_.tick(), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    // restart lets poll_one run handlers even if an earlier run left the context stopped, and the
    // work guard keeps it from running out of work while the coroutine waits on the pool.
    te_.io.restart();
    auto work = asio::make_work_guard(te_.io);
    job_.clear();
    in_tick_ = true;
    while (!done) {
      const auto t0 = Clock::now();
      const double cpu0 = thread_cpu_ms();
      // poll_one runs at most one ready handler, so each timing covers a single handler; 0 means
      // none is ready yet.
      if (te_.io.poll_one() == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      // job_ is read after the handler ran, so the handler in which a job calls begin_job is
      // charged to that job.
      if (!job_.empty()) note_loop_hold(ms, thread_cpu_ms() - cpu0, job_);
    }
    in_tick_ = false;
    job_.clear();
    // The flags are reset before rethrowing, so an exception from a job ends the run with a clean
    // state.
    if (error) std::rethrow_exception(error);
  }

  double now() const { return clock_.mono - start_; }

  // Moves the clock on, ticking the scheduler every 30 s of it as the daemon does; across a
  // long pause only the last tick runs (the jobs' work depends on the time, not on how
  // often they ran in between).
  void advance(double seconds) {
    // last_tick_ starts at -1e18, so the first advance always ticks; months are closed before the
    // tick, so its holds go to the month in which it runs.
    clock_.advance(seconds);
    if (clock_.mono - last_tick_ >= daemon::TICK_PAUSE) {
      while (month_of(now()) > month_index_) close_month();
      timed_tick();
      last_tick_ = clock_.mono;
    }
  }
  void advance_to(double at) {
    // Never moves the clock back: a target already passed is ignored.
    if (at > now()) advance(at - now());
  }

  int month_of(double t) const {
    // With 365 days a month is 2,628,000 s, so t = 3,000,000 s falls in month index 1; anything
    // past the twelfth boundary stays in index 11.
    const double month = static_cast<double>(options_.days) * kDay / 12;
    return std::min(11, static_cast<int>(t / month));
  }

  std::vector<std::string> pick_tags() {
    std::vector<std::string> tags;
    // One to three draws; a repeated topic is dropped, so a memory can get fewer tags, never none,
    // and the first tag is its topic.
    const int n = std::uniform_int_distribution<int>(1, 3)(random_);
    for (int i = 0; i < n; ++i) {
      const std::string& t = topics_[zipf_(random_)];
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    }
    return tags;
  }

  template <class T>
  const T& any(const std::vector<T>& v) {
    // v must not be empty.
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(random_)];
  }

  void remember_generated() {
    // With earlier memories: kinds 0 and 1 (2%) give a correction, kind 2 (1%) a near-duplicate,
    // the rest a new memory; with none yet, every kind gives a new memory.
    const int kind = std::uniform_int_distribution<int>(0, 99)(random_);
    Remembered r;
    if (kind < 2 && !recent_.empty()) {
      // A correction of an earlier memory.
      const Remembered& old = any(recent_);
      // A correction keeps the old memory's tags, component and topic and changes only the tool.
      r = old;
      r.tool = any(kTools);
      r.content = "Correction: the " + old.component + " for " + old.topic + " now uses " + r.tool +
                  " instead of " + old.tool + ", ticket " + std::to_string(++ticket_) + ".";
    } else if (kind < 3 && !recent_.empty()) {
      // A near-duplicate of a recent memory.
      r = recent_.back();
      // The most recent memory with a suffix, which the store may answer as merged or skipped.
      r.content = r.content + " Again.";
    } else {
      r.verb = any(kVerbs);
      r.component = any(kComponents);
      r.tags = pick_tags();
      r.topic = r.tags.front();
      r.tool = any(kTools);
      r.reason = any(kReasons);
      r.content = "We " + r.verb + " the " + r.component + " for " + r.topic + " on " + r.tool +
                  " because of " + r.reason + "; ticket " + std::to_string(++ticket_) +
                  " has the details.";
    }
    remember(r.content, r.tags, 0.5);
    recent_.push_back(r);
    // Only the last 400 memories can be corrected, repeated or asked about; the oldest goes first.
    if (recent_.size() > 400) recent_.erase(recent_.begin());
  }

  void remember_fact(size_t i) {
    // Planted facts carry the "planted" tag and importance 0.9, against 0.5 for generated
    // memories.
    const Json answer = remember(facts_[i].content, {"planted"}, 0.9);
    // Only a "stored" answer records the id and queues the fact for its fresh question; a merged
    // or skipped fact keeps an empty id.
    if (answer.value("status", "") == "stored" && answer.contains("memory_id")) {
      facts_[i].id = answer["memory_id"].get<std::string>();
      ++result_.planted_stored;
      fresh_.push_back(i);
    }
  }

  Json remember(const std::string& content, const std::vector<std::string>& tags,
                double importance) {
    Json args = {{"content", content}, {"topic_tags", tags}, {"importance", importance}};
    const auto t0 = Clock::now();
    const ToolResult r = testing::run_sync(
        te_.io, te_.engine->ext<ToolRunner>().call(project_, "korvane_remember", args));
    // The time covers the whole tool call, run on the engine's io_context until it finishes.
    remember_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++month_.remembers;
    const Json answer = parse_answer(r);
    const std::string status = answer.value("status", "");
    if (status == "stored") {
      ++result_.stored;
    } else if (status == "merged") {
      ++result_.merged;
    } else if (status == "skipped") {
      ++result_.skipped;
    } else {
      // A missing or unknown status, including an unparsable answer, counts as failed.
      ++result_.failed;
    }
    return answer;
  }

  // The next recall: a planted fact waiting for its fresh question, else a memory asked by
  // some of its words (a recent one twice in three, an older one otherwise).
  void recall_next() {
    if (!fresh_.empty()) {
      const Fact& f = facts_[fresh_.front()];
      // Facts are asked in the order they were stored, before any other recall.
      fresh_.erase(fresh_.begin());
      ++result_.fresh_asked;
      ++month_.planted_asked;
      if (ask(f.question, f.id)) {
        ++result_.fresh_found;
        ++month_.planted_found;
      }
      return;
    }
    if (recent_.empty()) return;
    const size_t n = recent_.size();
    // Two times in three, one of the last 21 memories (n - 1 - k for k in 0..20, clamped at index
    // 0, so with n = 5 and k = 12 the oldest); otherwise any of them.
    const size_t i =
        std::uniform_int_distribution<int>(0, 2)(random_) < 2
            ? n - 1 - std::min<size_t>(n - 1, std::uniform_int_distribution<size_t>(0, 20)(random_))
            : std::uniform_int_distribution<size_t>(0, n - 1)(random_);
    const Remembered& r = recent_[i];
    // Asked with no id: timed and counted, never scored.
    ask("what did we do with the " + r.component + " for " + r.topic + " and " + r.reason, "");
  }

  // One recall through the tool path; true when `id` is among the first 10 episodic results.
  bool ask(const std::string& query, const std::string& id) {
    Json args = {{"query", query}, {"max_results", 10}};
    const auto t0 = Clock::now();
    const ToolResult r = testing::run_sync(
        te_.io, te_.engine->ext<ToolRunner>().call(project_, "korvane_recall", args));
    recall_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++month_.recalls;
    ++result_.recalls;
    // Recalls with no id are measured but give no hit.
    if (id.empty()) return false;
    const Json answer = parse_answer(r);
    auto it = answer.find("episodic");
    if (it == answer.end() || !it->is_array()) return false;
    size_t rank = 0;
    for (const Json& m : *it) {
      // Only the first 10 episodic results are looked at, however many the answer holds.
      if (++rank > 10) break;
      if (m.value("id", "") == id) return true;
    }
    return false;
  }

  void close_month() {
    Db& db = project_.db();
    // Months are numbered from 1 in the report.
    month_.month = month_index_ + 1;
    month_.stored_memories = db.query_int("SELECT COUNT(*) FROM episodic_memories").value_or(0);
    month_.live_memories =
        db.query_int("SELECT COUNT(*) FROM episodic_memories WHERE is_decayed = 0").value_or(0);
    month_.database_bytes = bytes_on_disk(project_.db_path());
    month_.wal_bytes = bytes_on_disk(project_.db_path().string() + "-wal");
    // Database and log bytes over every stored row, decayed ones included; 0 while nothing is
    // stored.
    month_.bytes_per_memory = month_.stored_memories > 0
                                  ? static_cast<double>(month_.database_bytes + month_.wal_bytes) /
                                        static_cast<double>(month_.stored_memories)
                                  : 0;
    month_.rss_bytes = status_bytes("VmRSS");
    month_.rss_anon_bytes = status_bytes("RssAnon");
    month_.rss_file_bytes = status_bytes("RssFile");
    // Percentiles over this month's samples only; the samples are cleared below.
    month_.remember_p50_ms = percentile(remember_ms_, 0.5);
    month_.remember_p99_ms = percentile(remember_ms_, 0.99);
    month_.recall_p50_ms = percentile(recall_ms_, 0.5);
    month_.recall_p99_ms = percentile(recall_ms_, 0.99);
    result_.months.push_back(month_);
    // The callback sees each month as it closes, before month_ is reset.
    if (on_month_) on_month_(month_);
    remember_ms_.clear();
    recall_ms_.clear();
    // Resetting month_ makes the next month's counters and maxima start from zero.
    month_ = MonthReport{};
    ++month_index_;
  }

  void finish() {
    Db& db = project_.db();
    {
      auto st = db.prepare("PRAGMA integrity_check");
      // integrity_check answers a single "ok" row when it finds no problem.
      result_.integrity_ok = st.step() && st.text(0) == "ok";
    }
    const Json chain = verify_chain(project_);
    result_.ledger_ok = chain.value("valid", false);
    result_.receipts = chain.value("chain_length", int64_t{0});
    try {
      // dbstat gives each table and index its page sizes; the 40 largest are kept.
      auto st =
          db.prepare("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC LIMIT 40");
      while (st.step()) result_.largest.emplace_back(st.text(0), st.integer(1));
    } catch (const std::exception&) {
      // SQLite built without the dbstat table: no breakdown.
    }
    // The co-occurrence counts read afresh (a new process), and again with nothing new.
    project_.reset_extensions();
    auto t0 = Clock::now();
    // The first call after the reset reads the counts afresh; the second, with no new memories,
    // measures the repeat.
    priming::detect_topic_cooccurrence(project_, "local");
    result_.cooccurrence_first_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    t0 = Clock::now();
    priming::detect_topic_cooccurrence(project_, "local");
    result_.cooccurrence_again_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const int64_t stored = db.query_int("SELECT COUNT(*) FROM episodic_memories").value_or(0);
    const int64_t bytes =
        bytes_on_disk(project_.db_path()) + bytes_on_disk(project_.db_path().string() + "-wal");
    result_.bytes_per_memory =
        stored > 0 ? static_cast<double>(bytes) / static_cast<double>(stored) : 0;
    // Counted after the year, once the backup job has pruned.
    result_.backup_files = backup_files();
  }

  SoakOptions options_;
  std::function<void(const MonthReport&)> on_month_;
  std::mt19937_64 random_;
  // Declared before te_, which is built with its address, so it is constructed first and destroyed
  // last.
  testing::FakeClock clock_;
  testing::TestEngine te_;
  Project& project_;
  daemon::Scheduler scheduler_;
  std::vector<std::string> topics_;
  std::discrete_distribution<size_t> zipf_;
  std::vector<Fact> facts_;
  // Indexes into facts_ of stored facts still waiting for their fresh question, oldest first.
  std::vector<size_t> fresh_;
  std::vector<Session> sessions_;
  std::vector<int64_t> planted_at_;
  std::vector<Remembered> recent_;
  std::string job_;  // the job running, for the hold figures
  bool in_tick_ = false;
  std::string lock_job_;  // the job holding the write lock ("" when none or a tool call)
  Clock::time_point lock_since_;
  double lock_cpu_since_ = 0;
  int64_t ticket_ = 0;
  int since_recall_ = 0;
  double start_ = 0;
  // Far in the past, so the first advance ticks whatever the clock reads.
  double last_tick_ = -1e18;
  int month_index_ = 0;
  // The current month's counters, filled by the remembers, recalls and jobs and closed by
  // close_month.
  MonthReport month_;
  std::vector<double> remember_ms_, recall_ms_;
  SoakResult result_;
};

}  // namespace

SoakResult run_year(const SoakOptions& options,
                    const std::function<void(const MonthReport&)>& on_month) {
  // Each call builds its own engine, clock and random generator from the options.
  YearRun run(options, on_month);
  return run.run();
}

std::string format_month(const MonthReport& m) {
  char line[700];
  // A line longer than the 700-byte buffer is cut short by snprintf; a job name is printed as "-"
  // when no job held the loop or lock.
  std::snprintf(
      line, sizeof line,
      "month %2d: %7lld stored %6lld live %7.0f B/memory (db %lld, wal %lld) rss %5.1f MB "
      "(anon %5.1f, file %5.1f) | remember p50 %6.2f p99 %7.2f ms | recall p50 %6.2f p99 "
      "%7.2f ms | decayed %6lld promoted %3lld | planted %lld/%lld | job holds: loop %.1f ms "
      "(%s, cpu %.1f ms), loop cpu %.1f ms (%s), lock %.1f ms (%s, loop cpu %.1f ms); backups "
      "%lld",
      m.month, static_cast<long long>(m.stored_memories), static_cast<long long>(m.live_memories),
      m.bytes_per_memory, static_cast<long long>(m.database_bytes),
      static_cast<long long>(m.wal_bytes), static_cast<double>(m.rss_bytes) / 1e6,
      static_cast<double>(m.rss_anon_bytes) / 1e6, static_cast<double>(m.rss_file_bytes) / 1e6,
      m.remember_p50_ms, m.remember_p99_ms, m.recall_p50_ms, m.recall_p99_ms,
      static_cast<long long>(m.decayed), static_cast<long long>(m.promoted),
      static_cast<long long>(m.planted_found), static_cast<long long>(m.planted_asked),
      m.loop_hold_ms, m.loop_hold_job.empty() ? "-" : m.loop_hold_job.c_str(), m.loop_hold_cpu_ms,
      m.loop_cpu_hold_ms, m.loop_cpu_hold_job.empty() ? "-" : m.loop_cpu_hold_job.c_str(),
      m.lock_hold_ms, m.lock_hold_job.empty() ? "-" : m.lock_hold_job.c_str(), m.lock_hold_cpu_ms,
      static_cast<long long>(m.backups));
  return line;
}

std::string format_summary(const SoakResult& r) {
  std::ostringstream out;
  // Four lines of totals, then the largest tables and indexes in the order the query gave them,
  // then the co-occurrence timings.
  out << "remembers: " << r.stored << " stored, " << r.merged << " merged, " << r.skipped
      << " skipped, " << r.failed << " failed; recalls " << r.recalls << "\n"
      << "jobs: decay " << r.decay_runs << ", promotion " << r.promotion_runs << ", tuning "
      << r.tuning_runs << ", priming " << r.priming_runs << ", backup " << r.backup_runs << " ("
      << r.backup_files << " files kept); decayed " << r.decayed << ", promoted " << r.promoted
      << "\n"
      << "planted facts: " << r.planted_stored << " stored; fresh recall@10 " << r.fresh_found
      << "/" << r.fresh_asked << "; after the year " << r.year_found << "/" << r.year_asked << "\n"
      << "end: " << static_cast<long long>(r.bytes_per_memory) << " B/memory, integrity "
      << (r.integrity_ok ? "ok" : "FAILED") << ", ledger " << (r.ledger_ok ? "valid" : "INVALID")
      << " (" << r.receipts << " receipts), " << r.seconds << " s\n"
      << "largest tables and indexes:";
  for (const auto& [name, bytes] : r.largest) out << " " << name << " " << bytes;
  out << "\n"
      << "co-occurrence: first reading " << r.cooccurrence_first_ms << " ms, next "
      << r.cooccurrence_again_ms << " ms\n";
  return out.str();
}

}  // namespace korvane::soak
