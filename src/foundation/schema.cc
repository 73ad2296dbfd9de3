/*
 * Creates the project and global database schemas and brings existing project databases up to
 * date. Each script uses IF NOT EXISTS and DROP INDEX IF EXISTS, so running it again only adds
 * what is missing and removes superseded indexes. Columns added to a table after its creation
 * cannot arrive that way, so they come through kMigrations as ALTER TABLE statements that tolerate
 * an existing column. Both entry points first commit any open transaction on the connection.
 */
#include "foundation/schema.h"

#include <string>

#include "base/errors.h"
#include "base/log.h"

namespace korvane {

namespace {

// SQLite accepts an expression as a column default only in parentheses, hence the wrapping;
// strftime with %f writes seconds with three decimals, so each default is a UTC ISO-8601 time with
// millisecond precision ending in Z. The macro is spliced between raw string pieces by
// adjacent-literal concatenation and undefined after both scripts, so it never reaches other code.
#define NOW "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"

// Stored schema: table and column names are read by other installations' tools and by
// backups; they must not change.
const char* kProjectSchema = R"SQL(
CREATE TABLE IF NOT EXISTS episodic_memories (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL DEFAULT 'local',
    org_id TEXT NOT NULL DEFAULT 'local',
    encrypted_content BLOB NOT NULL,
    encryption_key_ref TEXT NOT NULL,
    embedding TEXT,
    content_hash TEXT NOT NULL,
    pii_tags TEXT DEFAULT '[]',
    classification TEXT,
    topic_tags TEXT DEFAULT '[]',
    confidence_score REAL DEFAULT 1.0,
    relevance_score REAL DEFAULT 1.0,
    access_count INTEGER DEFAULT 0,
    last_accessed TEXT,
    decay_rate REAL DEFAULT 0.1,
    stability REAL DEFAULT 1.0,
    is_canary INTEGER DEFAULT 0,
    is_decayed INTEGER DEFAULT 0,
    source_type TEXT DEFAULT 'chat',
    session_id TEXT,
    created_at TEXT DEFAULT )SQL" NOW R"SQL(,
    updated_at TEXT DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_episodic_user ON episodic_memories(user_id);
CREATE INDEX IF NOT EXISTS idx_episodic_id_live ON episodic_memories(id, user_id, is_decayed);
CREATE INDEX IF NOT EXISTS idx_episodic_relevance ON episodic_memories(relevance_score) WHERE is_decayed = 0;
-- A user's best live memories (priming) are read from the front of this index.
CREATE INDEX IF NOT EXISTS idx_episodic_user_rank ON episodic_memories(user_id, relevance_score DESC, created_at DESC) WHERE is_decayed = 0;
CREATE INDEX IF NOT EXISTS idx_episodic_canary ON episodic_memories(is_canary) WHERE is_canary = 1;
-- Live memories only, in rowid order: a decay batch reads its next live rows without walking
-- the decayed ones (most of a long-used project), so a batch costs the same at any size.
CREATE INDEX IF NOT EXISTS idx_episodic_live ON episodic_memories(is_decayed) WHERE is_decayed = 0;
-- A user's newest live memories (the usage patterns background priming reads), without
-- walking the decayed ones by time.
CREATE INDEX IF NOT EXISTS idx_episodic_user_live_created ON episodic_memories(user_id, created_at) WHERE is_decayed = 0;
CREATE INDEX IF NOT EXISTS idx_episodic_created ON episodic_memories(created_at);
-- The exact-duplicate check of every store looks memories up by content hash.
CREATE INDEX IF NOT EXISTS idx_episodic_content_hash ON episodic_memories(content_hash);
-- Every store looks up the newest earlier memory of its session.
CREATE INDEX IF NOT EXISTS idx_episodic_session_created ON episodic_memories(session_id, created_at);
-- Its leading column serves the look-ups by session alone; the older index on the session
-- only held the same keys again.
DROP INDEX IF EXISTS idx_episodic_session;

CREATE TABLE IF NOT EXISTS semantic_memories (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL DEFAULT 'local',
    user_id TEXT,
    encrypted_content BLOB NOT NULL,
    encryption_key_ref TEXT NOT NULL,
    embedding TEXT,
    pattern_description TEXT,
    confidence_score REAL DEFAULT 1.0,
    source_episodic_count INTEGER DEFAULT 0,
    source_episodic_ids TEXT DEFAULT '[]',
    pii_verified_clean INTEGER DEFAULT 0,
    created_at TEXT DEFAULT )SQL" NOW R"SQL(,
    updated_at TEXT DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_semantic_org ON semantic_memories(org_id);
CREATE INDEX IF NOT EXISTS idx_semantic_user ON semantic_memories(user_id);

CREATE TABLE IF NOT EXISTS decision_receipts (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    user_id TEXT DEFAULT 'local',
    org_id TEXT DEFAULT 'local',
    receipt_type TEXT NOT NULL,
    memories_accessed TEXT DEFAULT '[]',
    memories_created TEXT DEFAULT '[]',
    arbitration_result TEXT,
    context_hash TEXT,
    response_hash TEXT,
    merkle_hash TEXT NOT NULL,
    prev_merkle_hash TEXT,
    metadata TEXT DEFAULT '{}',
    created_at TEXT DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_receipts_session ON decision_receipts(session_id);
CREATE INDEX IF NOT EXISTS idx_receipts_created ON decision_receipts(created_at);
-- Nothing looks a receipt up by its hash, and the user is the same on nearly every row (an
-- index on it made the newest-first listing sort the whole table): both indexes cost about
-- 130 bytes per receipt for no reader.
DROP INDEX IF EXISTS idx_receipts_user;
DROP INDEX IF EXISTS idx_receipts_merkle;
CREATE INDEX IF NOT EXISTS idx_receipts_type ON decision_receipts(receipt_type);

CREATE TABLE IF NOT EXISTS behavioral_profiles (
    id TEXT PRIMARY KEY,
    user_id TEXT UNIQUE NOT NULL DEFAULT 'local',
    avg_session_duration REAL,
    typical_work_hours TEXT,
    avg_queries_per_session REAL,
    common_topics TEXT DEFAULT '[]',
    typing_cadence_hash TEXT,
    avg_events_per_hour REAL,
    total_events INTEGER DEFAULT 0,
    baseline_updated_at TEXT,
    created_at TEXT DEFAULT )SQL" NOW R"SQL(
);

CREATE TABLE IF NOT EXISTS anomaly_events (
    id TEXT PRIMARY KEY,
    user_id TEXT DEFAULT 'local',
    session_id TEXT,
    bas_score REAL NOT NULL,
    anomaly_type TEXT,
    details TEXT DEFAULT '{}',
    action_taken TEXT,
    resolved INTEGER DEFAULT 0,
    created_at TEXT DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_anomalies_user ON anomaly_events(user_id);
CREATE INDEX IF NOT EXISTS idx_anomalies_score ON anomaly_events(bas_score);

CREATE TABLE IF NOT EXISTS canary_tokens (
    id TEXT PRIMARY KEY,
    org_id TEXT DEFAULT 'local',
    episodic_memory_id TEXT REFERENCES episodic_memories(id),
    token_type TEXT,
    is_triggered INTEGER DEFAULT 0,
    triggered_by TEXT,
    triggered_at TEXT,
    created_at TEXT DEFAULT )SQL" NOW R"SQL(
);

CREATE TABLE IF NOT EXISTS annihilation_requests (
    id TEXT PRIMARY KEY,
    user_id TEXT DEFAULT 'local',
    org_id TEXT DEFAULT 'local',
    status TEXT DEFAULT 'pending',
    cooling_ends_at TEXT,
    confirmation_token TEXT,
    memories_targeted INTEGER,
    memories_destroyed INTEGER DEFAULT 0,
    initiated_at TEXT DEFAULT )SQL" NOW R"SQL(,
    completed_at TEXT
);

CREATE TABLE IF NOT EXISTS memory_relationships (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    relationship_type TEXT NOT NULL,
    strength REAL DEFAULT 1.0,
    created_at TEXT DEFAULT )SQL" NOW R"SQL(,
    UNIQUE(source_id, target_id, relationship_type)
);
-- Look-ups by source read the unique (source, target, type) index; the older index on the
-- source only held the same keys again.
DROP INDEX IF EXISTS idx_rel_source;
CREATE INDEX IF NOT EXISTS idx_rel_target ON memory_relationships(target_id);
CREATE INDEX IF NOT EXISTS idx_rel_type ON memory_relationships(relationship_type);

CREATE TABLE IF NOT EXISTS topics (
    name TEXT PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS memory_topics (
    memory_id TEXT NOT NULL,
    topic_name TEXT NOT NULL REFERENCES topics(name),
    PRIMARY KEY (memory_id, topic_name)
);
-- Topic look-ups read the memory ids from the index alone (the promotion check groups
-- every live episode by topic); it replaces the older index on the topic only.
CREATE INDEX IF NOT EXISTS idx_mt_topic_memory ON memory_topics(topic_name, memory_id);
-- A topic's entries in store order (the rowid after the name): recall with the keyword
-- index reads the newest few of a topic from the back.
CREATE INDEX IF NOT EXISTS idx_mt_topic_order ON memory_topics(topic_name);
DROP INDEX IF EXISTS idx_mt_topic;

CREATE TABLE IF NOT EXISTS encryption_keys (
    key_ref TEXT PRIMARY KEY,
    encrypted_key BLOB NOT NULL,
    purpose TEXT NOT NULL,
    created_at TEXT DEFAULT )SQL" NOW R"SQL(
);

CREATE TABLE IF NOT EXISTS pmp_metrics (
    id TEXT PRIMARY KEY DEFAULT 'pmp_singleton',
    total_primes INTEGER DEFAULT 0,
    cache_hits INTEGER DEFAULT 0,
    cache_misses INTEGER DEFAULT 0,
    predictions_made INTEGER DEFAULT 0,
    predictions_used INTEGER DEFAULT 0,
    avg_prime_latency_ms REAL DEFAULT 0.0,
    last_patterns_json TEXT DEFAULT '{}',
    thresholds_json TEXT DEFAULT '{}',
    updated_at TEXT DEFAULT )SQL" NOW R"SQL(
);

CREATE TABLE IF NOT EXISTS project_state (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)SQL";

// The schema of the global database, separate from any project's. UNIQUE(source_project_hash,
// source_memory_id) lets each project memory have at most one global copy; a second insert of the
// same pair fails the constraint. Unlike the project's memory_topics, global_memory_topics carries
// no reference to a topics table, and its topic index serves look-ups by topic name.
const char* kGlobalSchema = R"SQL(
CREATE TABLE IF NOT EXISTS global_semantic_memories (
    id TEXT PRIMARY KEY,
    source_project_hash TEXT NOT NULL,
    source_project_name TEXT DEFAULT '',
    source_memory_id TEXT NOT NULL,
    org_id TEXT NOT NULL DEFAULT 'local',
    user_id TEXT,
    encrypted_content BLOB NOT NULL,
    encryption_key_ref TEXT NOT NULL,
    embedding TEXT,
    pattern_description TEXT,
    confidence_score REAL NOT NULL,
    original_confidence REAL NOT NULL,
    source_episodic_count INTEGER DEFAULT 0,
    pii_verified_clean INTEGER DEFAULT 1,
    inheritance_depth INTEGER DEFAULT 1,
    inherited_at TEXT DEFAULT )SQL" NOW R"SQL(,
    created_at TEXT,
    UNIQUE(source_project_hash, source_memory_id)
);
CREATE INDEX IF NOT EXISTS idx_global_sem_project ON global_semantic_memories(source_project_hash);
CREATE INDEX IF NOT EXISTS idx_global_sem_confidence ON global_semantic_memories(confidence_score);

CREATE TABLE IF NOT EXISTS global_memory_topics (
    memory_id TEXT NOT NULL,
    topic_name TEXT NOT NULL,
    PRIMARY KEY (memory_id, topic_name)
);
CREATE INDEX IF NOT EXISTS idx_gmt_topic ON global_memory_topics(topic_name);
)SQL";

#undef NOW

// One column added to an existing table; the three strings are pasted into ALTER TABLE ... ADD
// COLUMN as they stand.
struct Migration {
  const char* table;
  const char* column;
  // The full column definition after the name, so it may carry a default clause, e.g. INTEGER
  // DEFAULT 0.
  const char* type;
};

// Applied in this order on every open; each entry may meet a table that already has the column,
// which the loop below tolerates. SQLite's ADD COLUMN gives existing rows the column's default, so
// inheritance_depth reads 0 on existing semantic rows and the other added columns read NULL.
const Migration kMigrations[] = {
    {"decision_receipts", "source_agent_id", "TEXT"},
    {"decision_receipts", "target_agent_id", "TEXT"},
    {"decision_receipts", "cross_agent_ref", "TEXT"},
    {"semantic_memories", "source_project_hash", "TEXT"},
    {"semantic_memories", "inheritance_depth", "INTEGER DEFAULT 0"},
    {"semantic_memories", "inherited_at", "TEXT"},
};

// A schema script first commits whatever transaction the connection holds.
void commit_open(Db& db) {
  // Committing makes the caller's earlier writes permanent before the script runs, so a failing
  // statement in the script cannot roll them back; the script's statements then run without an
  // enclosing transaction.
  if (db.in_transaction()) db.exec("COMMIT");
}

}  // namespace

// Can run on every open of a project database: on a new one it creates everything, on an existing
// one it adds missing tables and indexes, drops superseded indexes and adds the migrated columns.
void apply_project_schema(Db& db) {
  commit_open(db);
  // A failure in the script throws before any migration runs; statements that already ran stay
  // applied, since no transaction encloses them.
  db.exec(kProjectSchema);
  // Every migration is attempted each time rather than reading the table's columns first; the cost
  // is one failing ALTER per column that already exists.
  for (const auto& m : kMigrations) {
    // Example: the first entry builds ALTER TABLE decision_receipts ADD COLUMN source_agent_id
    // TEXT.
    std::string sql =
        std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " " + m.type;
    // SQLite reports an existing column with an error whose message contains duplicate column
    // name; only that message is swallowed, and any other SqliteError propagates and stops the
    // remaining migrations.
    try {
      db.exec(sql);
      // Written only when the column was really added, so it appears once per database and column.
      named_logger<"korvane.db.sqlite_init">()->debug("Migration: added {}.{}", m.table, m.column);
    } catch (const SqliteError& e) {
      // Only an existing column is expected here; anything else is a real failure.
      if (std::string(e.what()).find("duplicate column name") == std::string::npos) throw;
    }
  }
}

// The global database gets no migrations: its tables and indexes are only created when missing.
void apply_global_schema(Db& db) {
  commit_open(db);
  db.exec(kGlobalSchema);
}

}  // namespace korvane
