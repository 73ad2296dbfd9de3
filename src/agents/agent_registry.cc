#include "agents/agent_registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/process_identity.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "foundation/engine.h"

namespace korvane::agents {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Stored schema: must not change.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS agents (
    agent_id TEXT PRIMARY KEY,
    product_type TEXT NOT NULL,
    pid INTEGER NOT NULL,
    port INTEGER DEFAULT 0,
    project_hash TEXT NOT NULL,
    project_name TEXT DEFAULT '',
    capabilities TEXT DEFAULT '[]',
    auth_token TEXT NOT NULL,
    started_at TEXT NOT NULL,
    last_heartbeat TEXT NOT NULL,
    version TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_agents_project ON agents(project_hash);
CREATE INDEX IF NOT EXISTS idx_agents_product ON agents(product_type);
)SQL";

// This column order fixes the indexes read_record uses (agent_id is 0, version is 9), and
// verify_peer_record appends auth_token as index 10, so adding or reordering a column here shifts
// both.
constexpr const char* kRecordColumns =
    "agent_id, product_type, pid, port, project_hash, project_name, capabilities, started_at, "
    "last_heartbeat, version";

std::vector<std::string> parse_capabilities(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  Json value;
  // A missing, unparseable or non-array value gives an empty list, and non-string items are
  // skipped, so a stored ["recall", 3] reads as just recall.
  if (!text || !py_loads(*text, value) || !value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A row selected with kRecordColumns.
AgentRecord read_record(Statement& st) {
  AgentRecord r;
  r.agent_id = st.text(0);
  r.product_type = st.text_opt(1).value_or("");
  // A NULL pid or port reads as 0 and NULL text columns read as empty strings, so a row with NULLs
  // still yields a complete record.
  r.pid = st.is_null(2) ? 0 : st.integer(2);
  r.port = st.is_null(3) ? 0 : st.integer(3);
  r.project_hash = st.text_opt(4).value_or("");
  r.project_name = st.text_opt(5).value_or("");
  r.capabilities = parse_capabilities(st.text_opt(6));
  r.started_at = st.text_opt(7).value_or("");
  r.last_heartbeat = st.text_opt(8).value_or("");
  r.version = st.text_opt(9).value_or("");
  return r;
}

// Creates the registry file owner-only before SQLite opens it: SQLite gives its -wal and
// -shm files the mode of the database file, so all three stay 0600 whatever the umask. An
// existing file of ours that is wider is narrowed; a symbolic link is refused.
void prepare_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw IoError("cannot open agent registry " + path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // A file owned by another user keeps its mode, and a failed fstat skips the narrowing; only the
  // open itself must succeed.
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::fchmod(fd, 0600);
  }
  ::close(fd);
}

}  // namespace

// The access token is not a member of the record, so it cannot leak through this JSON.
Json AgentRecord::to_json() const {
  return Json{{"agent_id", agent_id},
              {"product_type", product_type},
              {"pid", pid},
              {"port", port},
              {"project_hash", project_hash},
              {"project_name", project_name},
              {"capabilities", capabilities},
              {"started_at", started_at},
              {"last_heartbeat", last_heartbeat},
              {"version", version}};
}

double heartbeat_age_seconds(const std::string& heartbeat,
                             std::chrono::system_clock::time_point now, double max_age) {
  std::optional<DateTime> t = parse_iso(heartbeat);
  // Makes an unreadable stamp count as stale: with max_age 60 it reads as 61 seconds, which fails
  // the `<= max_age` test of is_contactable and passes the `> max_age` test of the clean-up.
  if (!t) return max_age + 1;
  // A zone-less value counts as UTC; an aware one is already counted from the epoch in UTC.
  int64_t now_micros = DateTime::from_system(now).micros;
  // The microsecond difference is scaled to seconds; a heartbeat later than now gives a negative
  // age, which counts as fresh.
  return static_cast<double>(now_micros - t->micros) / 1e6;
}

bool is_contactable(const AgentRecord& record, std::chrono::system_clock::time_point now,
                    double max_age) {
  return heartbeat_age_seconds(record.last_heartbeat, now, max_age) <= max_age &&
         is_process_alive(static_cast<long>(record.pid));
}

AgentRegistry::AgentRegistry(Engine& engine)
    : AgentRegistry(engine.home() / REGISTRY_FILE, engine.clock()) {}

AgentRegistry::AgentRegistry(std::filesystem::path path, Clock& clock)
    : path_(std::move(path)), clock_(clock) {}

// Timestamps come from the injected clock rather than the system clock, so a test clock fixes
// them.
std::string AgentRegistry::now_iso() {
  return iso_format(DateTime::from_system(clock_.wall_now()));
}

std::unique_ptr<Db> AgentRegistry::open() {
  // The order matters: the directory must exist before the file can be created, and the file must
  // already exist with mode 0600 before Db::open, or SQLite would create it under the umask.
  ensure_private_dir(path_.parent_path());
  prepare_private_file(path_);
  std::unique_ptr<Db> db = Db::open(path_.string(), kBusyTimeoutMs);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA busy_timeout=5000");
  db->exec("PRAGMA foreign_keys=ON");
  // Every operation opens and closes the file: a commit need not wait for the disk (the
  // log is synced at checkpoints, as for the project databases), and closing does not
  // checkpoint, so a heartbeat is one small append rather than a checkpoint with its syncs.
  // The log is checkpointed as it grows, like any other.
  db->exec("PRAGMA synchronous=NORMAL");
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // IF NOT EXISTS makes this cheap to repeat on every connection, so any operation may be the
  // first one on a new file.
  db->exec(kSchema);
  return db;
}

// Runs on the caller's connection and inside the caller's transaction, so the sweep commits
// together with what follows it. It takes one wall-clock reading and uses it for all rows.
int AgentRegistry::cleanup_in(Db& db, double max_age_seconds) {
  const auto now = clock_.wall_now();
  struct Row {
    std::string agent_id;
    int64_t pid;
    std::string heartbeat;
  };
  std::vector<Row> rows;
  {
    // All rows are read and this statement is closed before any DELETE runs, so the scan never
    // walks a table it is changing.
    Statement st = db.prepare("SELECT agent_id, pid, last_heartbeat FROM agents");
    while (st.step()) {
      rows.push_back(
          Row{st.text(0), st.is_null(1) ? 0 : st.integer(1), st.text_opt(2).value_or("")});
    }
  }
  int removed = 0;
  for (const Row& row : rows) {
    double age = heartbeat_age_seconds(row.heartbeat, now, max_age_seconds);
    // Both conditions must hold: a row silent for 90 s whose pid is still alive stays, and so does
    // a row refreshed 10 s ago whose process has died.
    if (age > max_age_seconds && !is_process_alive(static_cast<long>(row.pid))) {
      db.run("DELETE FROM agents WHERE agent_id = ?", row.agent_id);
      ++removed;
      named_logger<"korvane.cap.registry">()->debug(
          "Cleaned stale agent {} (pid {} dead, {:.0f}s stale)", row.agent_id, row.pid, age);
    }
  }
  return removed;
}

std::string AgentRegistry::register_agent(
    const std::string& agent_id, const std::string& product_type, int64_t pid, int64_t port,
    const std::string& project_hash, const std::string& project_name,
    const std::optional<std::vector<std::string>>& capabilities, const std::string& version) {
  // A new token is made on every call, so re-registering an id replaces its earlier token, and the
  // old one stops verifying.
  std::string token = new_access_token();
  std::string now = now_iso();
  // An empty list counts as none: both store DEFAULT_CAPABILITIES.
  const std::vector<std::string>& caps =
      capabilities && !capabilities->empty() ? *capabilities : DEFAULT_CAPABILITIES;
  std::string caps_text = py_dumps(Json(caps));

  std::unique_ptr<Db> db = open();
  Transaction tx(*db);
  // The sweep shares the insert's transaction, so both commit at once.
  cleanup_in(*db, STALE_AGE_SECONDS);
  // OR REPLACE overwrites a row with the same agent_id instead of failing on the primary key,
  // which also resets started_at.
  db->run(
      "INSERT OR REPLACE INTO agents (agent_id, product_type, pid, port, project_hash, "
      "project_name, capabilities, auth_token, started_at, last_heartbeat, version) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      agent_id, product_type, pid, port, project_hash, project_name, caps_text, token, now, now,
      version);
  tx.commit();
  named_logger<"korvane.cap.registry">()->info(
      "Registered agent {} ({}) on port {} for project {}...", agent_id, product_type, port,
      project_hash.substr(0, 8));
  return token;
}

void AgentRegistry::deregister_agent(const std::string& agent_id) {
  std::unique_ptr<Db> db = open();
  // There is no transaction and no row count: an unknown id deletes nothing and is still logged.
  db->run("DELETE FROM agents WHERE agent_id = ?", agent_id);
  named_logger<"korvane.cap.registry">()->info("Deregistered agent {}", agent_id);
}

void AgentRegistry::heartbeat(const std::string& agent_id) {
  std::unique_ptr<Db> db = open();
  // An UPDATE of an absent row changes nothing, so a deregistered or swept agent stays gone until
  // it registers again.
  db->run("UPDATE agents SET last_heartbeat = ? WHERE agent_id = ?", now_iso(), agent_id);
}

std::vector<AgentRecord> AgentRegistry::get_peers(
    const std::optional<std::string>& project_hash,
    const std::optional<std::string>& exclude_agent_id) {
  std::unique_ptr<Db> db = open();
  {
    Transaction tx(*db);
    // Commits only when the sweep removed a row, so a sweep with nothing to do writes nothing.
    if (cleanup_in(*db, STALE_AGE_SECONDS) > 0) tx.commit();
  }
  // An empty hash counts as no filter and gives every project.
  const bool filtered = project_hash && !project_hash->empty();
  std::string sql = std::string("SELECT ") + kRecordColumns + " FROM agents" +
                    (filtered ? " WHERE project_hash = ?" : "") + " ORDER BY started_at DESC";
  Statement st = db->prepare(sql);
  if (filtered) st.bind(1, *project_hash);
  std::vector<AgentRecord> out;
  while (st.step()) {
    AgentRecord r = read_record(st);
    // The exclusion is applied here rather than in SQL, so the query has at most the project
    // placeholder.
    if (exclude_agent_id && r.agent_id == *exclude_agent_id) continue;
    out.push_back(std::move(r));
  }
  return out;
}

int AgentRegistry::cleanup_stale(double max_age_seconds) {
  std::unique_ptr<Db> db = open();
  Transaction tx(*db);
  int removed = cleanup_in(*db, max_age_seconds);
  if (removed > 0) tx.commit();
  return removed;
}

std::optional<AgentRecord> AgentRegistry::verify_peer_record(const std::string& agent_id,
                                                             const std::string& auth_token) {
  // Refused before any file access.
  if (agent_id.empty() || auth_token.empty()) return std::nullopt;
  std::unique_ptr<Db> db = open();
  Statement st = db->prepare(std::string("SELECT ") + kRecordColumns +
                             ", auth_token FROM agents WHERE agent_id = ?");
  st.bind(1, agent_id);
  if (!st.step()) return std::nullopt;
  std::string stored = st.text_opt(10).value_or("");
  // Index 10 is the auth_token appended after the record columns. An empty stored token refuses
  // every caller.
  if (stored.empty() || !constant_time_equals(stored, auth_token)) return std::nullopt;
  // read_record reads only columns 0 to 9, so the returned record never carries the token.
  return read_record(st);
}

bool AgentRegistry::verify_peer(const std::string& agent_id, const std::string& auth_token) {
  return verify_peer_record(agent_id, auth_token).has_value();
}

// Unlike get_peers this does not sweep, so it may return a row whose process has died.
std::optional<AgentRecord> AgentRegistry::get_agent_info(const std::string& agent_id) {
  std::unique_ptr<Db> db = open();
  Statement st =
      db->prepare(std::string("SELECT ") + kRecordColumns + " FROM agents WHERE agent_id = ?");
  st.bind(1, agent_id);
  if (!st.step()) return std::nullopt;
  return read_record(st);
}

}  // namespace korvane::agents
