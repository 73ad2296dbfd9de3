/*
 * Fills a project's topic and episode tables directly, encrypting each episode under a fresh
 * persisted key, all in one transaction that is committed before the log is checkpointed.
 */
#include "seed_episodes.h"

#include <string>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"

namespace korvane::bench {

void seed_episodes(Project& project, int64_t rows, int topics) {
  EncryptionEngine& enc = get_encryption_engine(project);
  Db& db = project.db();
  Transaction tx(db);
  for (int t = 0; t < topics; ++t) {
    // INSERT OR IGNORE lets seeding run on a project that already has some of these topic names.
    db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", "topic" + std::to_string(t));
  }
  DateTime created = *parse_iso("2025-01-01T00:00:00");
  for (int64_t i = 0; i < rows; ++i) {
    const std::string id = uuid4();
    const std::string content =
        "episode " + std::to_string(i) + " about a decision taken while fixing the build";
    PendingKey key = enc.create_persisted_key("memory");
    const std::string blob = enc.encrypt(content, key.ref());
    const std::string tag = "topic" + std::to_string(i % topics);
    // Advanced before the insert, so episode 0 is stamped 00:00:01 and episode i at i+1 seconds.
    created.micros += 1'000'000;
    db.run(
        "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
        "encryption_key_ref, embedding, content_hash, pii_tags, classification, topic_tags, "
        "relevance_score, session_id, created_at, updated_at) "
        "VALUES (?, 'local', 'local', ?, ?, 'null', ?, '[]', 'general', ?, 0.5, ?, ?, ?)",
        id, Blob{blob}, key.ref(), sha256_hex(content), py_dumps(Json::array({tag})),
        "session-" + std::to_string(i / 50), iso_format(created), iso_format(created));
    db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, tag);
    key.keep();
  }
  tx.commit();
  // TRUNCATE copies the log into the database file and empties it, so later measurements start
  // from an empty log.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace korvane::bench
