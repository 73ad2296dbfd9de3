// Resident memory of one engine holding many projects, and where it goes.
//
// Seeds FOOTPRINT_PROJECTS projects (10) of FOOTPRINT_MEMORIES memories (10,000) into a
// temporary home the way the episodic store writes them (encrypted payloads under their own
// keys, two topic tags each from 49 technologies and 30 services, FOLLOWED_BY edges within
// sessions of 40) and builds their keyword index rows. Then, for each mapped size in
// FOOTPRINT_MMAP (bytes, space-separated; "-" or unset: the setting's) and each page cache in
// FOOTPRINT_CACHE (PRAGMA cache_size values; default: the setting's), a fresh process of this
// program opens every project as a daemon does after a start, asks FOOTPRINT_QUERIES
// recalls (50) of each, and prints its resident size (anonymous / file), the SQLite page
// caches, the keyword index's lists, the allocator's free bytes, the first recall of each
// project (its lists loading) and the recall latency. The settings of the measuring
// process come from the environment as the daemon's do (KORVANE_DB_CACHE_SIZE and the
// others). FOOTPRINT_DAEMON=1 (korvane-daemon built) also starts korvane-daemon on the home, asks
// the same recalls through /tools/recall with X-Project-Hash and prints the daemon's resident size.
#include <curl/curl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/project_identity.h"
#include "foundation/project_pool.h"
#include "foundation/settings.h"
#include "memory/episodic_store.h"
#include "memory/keyword_index.h"
#include "support/daemon_harness.h"
#include "support/run_sync.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// Returns `fallback` when the variable is unset or empty; text that is not a number parses as 0
// through atoll, so FOOTPRINT_DAEMON=yes counts as off.
int64_t env_int(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// Pronounceable words, the first ones far more common (a Zipf-like pick).
class Words {
 public:
  // Builds a fixed vocabulary of 3,000 words from the seed: word i has 2 + i % 3 syllables (2, 3
  // or 4), each an onset from 16 and a vowel from 7, plus a final "n". Two entries can come out
  // the same; nothing removes duplicates.
  explicit Words(uint64_t seed) : rng_(seed) {
    const char* onsets[] = {"b", "c", "d", "f", "g", "l",  "m",  "n",
                            "p", "r", "s", "t", "v", "st", "tr", "pl"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ou"};
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      const int syllables = 2 + i % 3;
      for (int s = 0; s < syllables; ++s) {
        w += onsets[std::uniform_int_distribution<int>(0, 15)(rng_)];
        w += vowels[std::uniform_int_distribution<int>(0, 6)(rng_)];
      }
      w += "n";
      vocabulary_.push_back(w);
    }
  }
  // Picks index u^2.5 × 3,000 for u uniform in [0, 1), so the index stays below 3,000 and low
  // indices dominate. For example, u = 0.5 gives 0.177 × 3,000 = 530, so half of all picks fall
  // among the first 531 words.
  const std::string& word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return vocabulary_[static_cast<size_t>(std::pow(u, 2.5) *
                                           static_cast<double>(vocabulary_.size()))];
  }
  // Draws the word count uniformly from `from` to `to`, both included, and joins the words with
  // single spaces.
  std::string text(int from, int to) {
    const int n = std::uniform_int_distribution<int>(from, to)(rng_);
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word();
    return out;
  }
  // Index size × u², so earlier items are far more likely. For the 49 technologies, u < 0.5 gives
  // an index below 12.25, so half the picks land on the first 13 entries. The list must not be
  // empty.
  template <class T>
  const T& skewed(const std::vector<T>& items) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return items[static_cast<size_t>(static_cast<double>(items.size()) * u * u)];
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocabulary_;
};

// The order of both lists sets how common each tag is, because `skewed` favours the front. Each
// seeded memory gets one technology and one service, and every query names one of each.
const std::vector<std::string> kTechnologies = {
    "postgres", "redis",     "kafka",      "terraform",  "grpc",       "nginx",    "envoy",
    "istio",    "vault",     "consul",     "prometheus", "grafana",    "jaeger",   "sentry",
    "webpack",  "vite",      "babel",      "eslint",     "jest",       "vitest",   "docker",
    "podman",   "helm",      "argo",       "flux",       "celery",     "rabbitmq", "nats",
    "etcd",     "zookeeper", "cassandra",  "scylla",     "clickhouse", "duckdb",   "sqlite",
    "mongo",    "elastic",   "opensearch", "kibana",     "logstash",   "react",    "vue",
    "svelte",   "django",    "flask",      "rails",      "spring",     "kotlin",   "swift"};
const std::vector<std::string> kServices = {
    "billing",  "checkout", "auth",          "search", "catalog",    "inventory", "shipping",
    "payments", "ledger",   "notifications", "email",  "sms",        "reports",   "analytics",
    "gateway",  "profile",  "orders",        "cart",   "pricing",    "reviews",   "recommendations",
    "media",    "uploads",  "audit",         "admin",  "onboarding", "scheduler", "webhooks",
    "exports",  "imports"};

// Settings come from the process environment, so the KORVANE_DB_* variables that `run` sets before
// forking reach the measuring process through here.
std::unique_ptr<Engine> make_engine(boost::asio::io_context& io, const std::filesystem::path& home,
                                    const std::filesystem::path& workspace) {
  EngineOptions options;
  options.home = home;
  options.default_cwd = workspace.string();
  options.settings = load_settings(process_environment(), workspace.string());
  options.settings.telemetry_enabled = false;
  return std::make_unique<Engine>(std::move(options), io.get_executor());
}

// Writes `n` memories into `project` and indexes them.
void seed_project(boost::asio::io_context& io, Project& project, int64_t n, uint64_t seed) {
  // All rows go in one transaction. The topic names are inserted first, so every tag written to
  // memory_topics already exists in `topics`.
  EncryptionEngine& enc = get_encryption_engine(project);
  Db& db = project.db();
  Words words(seed);
  DateTime created = *parse_iso("2025-01-01T00:00:00");
  std::string previous;
  Transaction tx(db);
  for (const auto* list : {&kTechnologies, &kServices}) {
    for (const auto& t : *list) db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", t);
  }
  for (int64_t i = 0; i < n; ++i) {
    const std::string id = uuid4();
    const std::string tech = words.skewed(kTechnologies);
    const std::string service = words.skewed(kServices);
    const std::string content = "Decision for " + service + ": " + words.text(4, 10) + " with " +
                                tech + " because " + words.text(3, 8) + ".";
    PendingKey key = enc.create_persisted_key("memory");
    const std::string blob = enc.encrypt(content, key.ref());
    // Each memory is one minute after the previous one (60,000,000 microseconds).
    created.micros += 60'000'000;
    db.run(
        "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
        "encryption_key_ref, embedding, content_hash, pii_tags, classification, topic_tags, "
        "relevance_score, session_id, created_at, updated_at) "
        "VALUES (?, 'local', 'local', ?, ?, 'null', ?, '[]', 'general', ?, 0.5, ?, ?, ?)",
        id, Blob{blob}, key.ref(), sha256_hex(content), py_dumps(Json::array({tech, service})),
        "session-" + std::to_string(i / 40), iso_format(created), iso_format(created));
    for (const auto& tag : {tech, service}) {
      db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, tag);
    }
    // Links each memory to the one before it in the same session of 40, skipping the first memory
    // of each session. For example, 10,000 memories form 250 sessions with 39 edges each, which is
    // 9,750 FOLLOWED_BY edges.
    if (!previous.empty() && i % 40 != 0) {
      db.run(
          "INSERT OR IGNORE INTO memory_relationships (id, source_id, target_id, "
          "relationship_type, strength) VALUES (?, ?, ?, ?, 1.0)",
          uuid4(), previous, id, episodic::FOLLOWED_BY);
    }
    previous = id;
    // Called last for each memory, after the row that refers to the key has been written.
    key.keep();
  }
  tx.commit();
  // Builds the keyword index rows after the commit so they cover every seeded memory. The
  // checkpoint then truncates the WAL, so the on-disk size reported by `run` is the database files
  // themselves.
  testing::run_sync(io, project.ext<keyword::KeywordIndex>().index_existing());
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// `measure` and `through_daemon` both call this with seed 7, so the in-process run and the daemon
// run ask the same query list in the same order.
std::vector<std::string> queries(int64_t count, uint64_t seed) {
  Words words(seed);
  std::vector<std::string> out;
  for (int64_t i = 0; i < count; ++i) {
    out.push_back(words.skewed(kServices) + " " + words.text(1, 3) + " " +
                  words.skewed(kTechnologies));
  }
  return out;
}

// Reads a line such as "VmRSS:   12345 kB" from /proc/<pid>/status; atoll skips the leading spaces
// and stops at " kB". Returns 0 when the key is missing or the file cannot be read.
int64_t status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return 0;
}

double mib(double bytes) { return bytes / 1048576.0; }

// The status fields are in KiB, so each is divided by 1024 to print MiB.
std::string rss_text(pid_t pid) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.1f MiB (anon %.1f, file %.1f)",
                status_kib(pid, "VmRSS") / 1024.0, status_kib(pid, "RssAnon") / 1024.0,
                status_kib(pid, "RssFile") / 1024.0);
  return buf;
}

// Sorts a copy of the samples. Quantile q reads index floor(q × n), clamped to n − 1. With 490
// samples, p50 reads index 245 and p99 reads index 485.
std::string quantiles(std::vector<double> v) {
  if (v.empty()) return "no samples";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  char buf[96];
  std::snprintf(buf, sizeof buf, "p50 %.2f ms  p99 %.2f ms  max %.2f ms (%zu)", at(0.5), at(0.99),
                v.back(), v.size());
  return buf;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Drops empty lines, so the trailing newline in projects.txt adds no empty hash.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The measuring process: opens every project of the home, recalls, prints the breakdown.
int measure(const std::filesystem::path& root) {
  const std::filesystem::path home = root / ".korvane";
  const auto hashes = read_lines(root / "projects.txt");
  const int64_t per_project = env_int("FOOTPRINT_QUERIES", 50);
  const auto asked = queries(per_project, 7);
  boost::asio::io_context io;
  auto engine = make_engine(io, home, root / "workspace");
  const Settings& settings = engine->get_settings();
  std::printf("settings: db_mmap_size %lld, db_cache_size %lld\n",
              static_cast<long long>(settings.db_mmap_size),
              static_cast<long long>(settings.db_cache_size));
  // The default project is initialised before the seeded projects are opened, as in `run`.
  init_database(engine->default_project(), (root / "workspace").string());
  std::printf("engine started: RSS %s\n", rss_text(getpid()).c_str());
  std::vector<double> first, later;
  for (const auto& hash : hashes) {
    Project& project = engine->project(hash);
    init_database(project);
    testing::run_sync(io, ensure_ready(project));
    for (size_t i = 0; i < asked.size(); ++i) {
      const auto t0 = Clock::now();
      testing::run_sync(io, episodic::recall_query(project, "local", asked[i], 10));
      (i == 0 ? first : later).push_back(ms_since(t0));
    }
  }
  std::printf("after %zu projects: RSS %s\n", hashes.size(), rss_text(getpid()).c_str());
  std::printf("first recall of a project (lists load): %s\n", quantiles(first).c_str());
  std::printf("recall: %s\n", quantiles(later).c_str());

  // Sums the bytes each SQLite connection's page cache currently holds. A project whose connection
  // is not open counts 0.
  int64_t cache = 0;
  size_t lists = 0;
  for (const auto& hash : hashes) {
    Project& project = engine->project(hash);
    int current = 0, high = 0;
    if (project.db_open()) {
      sqlite3_db_status(project.db().raw(), SQLITE_DBSTATUS_CACHE_USED, &current, &high, 0);
    }
    cache += current;
    // A project without a keyword index extension adds nothing to the list total.
    if (auto* index = project.find_ext<keyword::KeywordIndex>()) lists += index->memory_bytes();
  }
  // glibc heap figures: uordblks is the space in use, fordblks is free space still held by the
  // heap, and hblkhd is the blocks allocated by mmap.
  const struct mallinfo2 heap = mallinfo2();
  std::printf(
      "SQLite: %.1f MiB in all (page caches %.1f MiB); keyword index lists %.1f MiB; heap in "
      "use %.1f MiB, free in the heap %.1f MiB, mapped blocks %.1f MiB\n",
      mib(static_cast<double>(sqlite3_memory_used())), mib(static_cast<double>(cache)),
      mib(static_cast<double>(lists)), mib(static_cast<double>(heap.uordblks)),
      mib(static_cast<double>(heap.fordblks)), mib(static_cast<double>(heap.hblkhd)));
  // Hands free heap pages back to the system. The drop in RSS printed next shows how much of the
  // free heap was still resident.
  malloc_trim(0);
  std::printf("after malloc_trim(0): RSS %s\n", rss_text(getpid()).c_str());
  // As when the projects fall idle: the pool closes their connections and the keyword
  // index gives back its lists; then each is asked again.
  const size_t closed = engine->ext<ProjectPool>().close_spare();
  std::printf("after the pool closed %zu idle projects: RSS %s\n", closed,
              rss_text(getpid()).c_str());
  std::vector<double> reload;
  for (const auto& hash : hashes) {
    Project& project = engine->project(hash);
    const auto t0 = Clock::now();
    // Asks the second query, or the only one when FOOTPRINT_QUERIES is 1, so each project reloads
    // its lists on a query it has already answered.
    testing::run_sync(io, episodic::recall_query(project, "local", asked[1 % asked.size()], 10));
    reload.push_back(ms_since(t0));
  }
  std::printf("first recall after the release (lists reload): %s\n", quantiles(reload).c_str());
  std::printf("after one recall of each again: RSS %s\n", rss_text(getpid()).c_str());
  return 0;
}

// libcurl write callback. It appends the body to the std::string passed as WRITEDATA and returns
// the full byte count, which tells curl that all the data was taken.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void through_daemon(const testing::DaemonHome& dh, const std::vector<std::string>& hashes) {
  std::vector<std::pair<std::string, std::string>> env;
  // Only these two variables are forwarded, and only when set here, so the daemon uses the same
  // database settings as the preceding measuring process.
  for (const char* name : {"KORVANE_DB_MMAP_SIZE", "KORVANE_DB_CACHE_SIZE"}) {
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  }
  const int asked_port = testing::free_port_window();
  testing::DaemonProcess daemon(
      dh, {.args = {"--port", std::to_string(asked_port), "--no-tray", "--log-level", "WARNING"},
           .env = env});
  // A returned port of 0 means the daemon did not become ready, and the daemon run is skipped.
  const int port = daemon.wait_ready(dh, 60);
  if (port == 0) {
    std::printf("daemon did not start\n");
    return;
  }
  std::printf("daemon started: RSS %s\n", rss_text(daemon.pid()).c_str());
  std::string token;
  std::ifstream(dh.file("daemon_token")) >> token;
  CURL* curl = curl_easy_init();
  std::string response;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120000L);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/tools/recall";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const auto asked = queries(env_int("FOOTPRINT_QUERIES", 50), 7);
  std::vector<double> first, later;
  for (const auto& hash : hashes) {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // X-Project-Hash selects which seeded project the daemon recalls from, so each project's first
    // request loads its lists as in `measure`.
    headers = curl_slist_append(headers, ("X-Project-Hash: " + hash).c_str());
    // An empty "Expect:" stops libcurl from adding its Expect: 100-continue header to POST bodies,
    // which would add a wait to each timed request.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    for (size_t i = 0; i < asked.size(); ++i) {
      const std::string body = py_dumps(Json{{"query", asked[i]}, {"max_results", 10}});
      response.clear();
      // `body` outlives curl_easy_perform, which is needed because CURLOPT_POSTFIELDS keeps the
      // pointer rather than copying the data.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      // The timing covers the whole HTTP round trip, not only the recall.
      const auto t0 = Clock::now();
      curl_easy_perform(curl);
      (i == 0 ? first : later).push_back(ms_since(t0));
    }
    // Detaches the header list from the handle before freeing it, so the handle never refers to a
    // freed list.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
  }
  curl_easy_cleanup(curl);
  std::printf("daemon after %zu projects: RSS %s\n", hashes.size(), rss_text(daemon.pid()).c_str());
  std::printf("daemon first recall of a project: %s\n", quantiles(first).c_str());
  std::printf("daemon recall: %s\n", quantiles(later).c_str());
  daemon.stop(SIGTERM);
}

// Seeds all projects in this process, then measures each combination in a re-executed copy of the
// program. That way no cache, heap or page mapping from seeding counts toward the measured size.
int run(const char* self) {
  const int64_t projects = env_int("FOOTPRINT_PROJECTS", 10);
  const int64_t memories = env_int("FOOTPRINT_MEMORIES", 10000);
  testing::DaemonHome dh;
  const std::filesystem::path root = dh.tmp.path();
  std::filesystem::create_directories(root / "workspace");
  std::vector<std::string> hashes;
  {
    const auto t0 = Clock::now();
    boost::asio::io_context io;
    auto engine = make_engine(io, dh.home(), root / "workspace");
    init_database(engine->default_project(), (root / "workspace").string());
    std::ofstream list(root / "projects.txt");
    for (int64_t p = 0; p < projects; ++p) {
      const auto workspace = root / ("project-" + std::to_string(p));
      std::filesystem::create_directories(workspace);
      const std::string hash = project_hash_of(workspace.string());
      Project& project = engine->project(hash);
      init_database(project, workspace.string());
      get_encryption_engine(project).ensure_ready_blocking();
      // Each project gets its own seed (1000 + p), so projects differ in content while repeated
      // runs reproduce the same data.
      seed_project(io, project, memories, 1000 + static_cast<uint64_t>(p));
      list << hash << "\n";
      hashes.push_back(hash);
    }
    std::printf("seeded %lld projects of %lld memories in %.1f s\n",
                static_cast<long long>(projects), static_cast<long long>(memories),
                ms_since(t0) / 1000);
  }
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dh.home() / "projects")) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  std::printf("projects on disk: %.1f MiB\n", mib(static_cast<double>(bytes)));
  std::fflush(stdout);

  // Splits the variable on whitespace, and an unset variable yields the single value "-". A
  // variable set to an empty string yields no values, so no combination runs for it.
  auto list = [](const char* name, const char* fallback) {
    std::vector<std::string> out;
    std::istringstream in(std::getenv(name) ? std::getenv(name) : fallback);
    for (std::string v; in >> v;) out.push_back(v);
    return out;
  };
  const auto caches = list("FOOTPRINT_CACHE", "-");
  for (const auto& cache : caches) {
    for (const auto& size : list("FOOTPRINT_MMAP", "-")) {
      std::printf("\n== KORVANE_DB_MMAP_SIZE=%s KORVANE_DB_CACHE_SIZE=%s\n", size.c_str(),
                  cache.c_str());
      // Flushing before fork keeps this header ahead of the child's output, since both write to
      // the same stdout.
      std::fflush(stdout);
      for (const auto& [name, value] :
           {std::pair{"KORVANE_DB_MMAP_SIZE", size}, std::pair{"KORVANE_DB_CACHE_SIZE", cache}}) {
        // "-" removes the variable, so the child's load_settings falls back to the setting's
        // default.
        if (value == "-") {
          unsetenv(name);
        } else {
          setenv(name, value.c_str(), 1);
        }
      }
      const pid_t child = fork();
      if (child == 0) {
        execl(self, self, "--measure", root.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the child's copy of the parent's stdio
        // buffers and atexit handlers.
        _exit(127);
      }
      int status = 0;
      waitpid(child, &status, 0);
      // The daemon run follows each measuring child, using the variables just set for that
      // combination.
      if (env_int("FOOTPRINT_DAEMON", 0) != 0) through_daemon(dh, hashes);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure") return korvane::measure(argv[2]);
  // /proc/self/exe makes the child re-run this same binary however it was started, with
  // `--measure` and the root as the only two arguments.
  return korvane::run("/proc/self/exe");
}
