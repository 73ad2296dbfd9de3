/*
 * Persists and reads semantic patterns. store embeds the pattern, then encrypts and writes one row
 * with its topic links inside a transaction, and publishes an event only after the commit. query
 * and get_user_profile select sealed rows without source ids and pass them through finish, which
 * opens each row's content with the project's encryption engine. query fetches three times the
 * limit of newest rows, re-ranks them by cosine similarity and cuts to the limit. Every embedding
 * and ensure_ready await comes before the SQL, so no statement or transaction spans a suspension.
 */
#include "memory/semantic_store.h"

#include <algorithm>

#include "base/errors.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/saturating.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "foundation/events.h"
#include "memory/embedder.h"
#include "memory/episodic_store.h"
#include "memory/memory_rows.h"

namespace korvane::semantic {

namespace {

using rows::has_vector;
using Candidate = rows::SealedSemantic;

// Opens each sealed row with the project's encryption engine, keeping the input order; query's
// ranking and the profile's confidence order survive this step.
std::vector<SemanticMemory> finish(Project& project, std::vector<Candidate> found) {
  EncryptionEngine& encryption = get_encryption_engine(project);
  std::vector<SemanticMemory> out;
  out.reserve(found.size());
  for (auto& c : found) out.push_back(rows::open_content(encryption, std::move(c)));
  return out;
}

}  // namespace

std::string decrypt_content(EncryptionEngine& encryption, const std::optional<std::string>& blob,
                            const std::optional<std::string>& key_ref) {
  // Adds only the semantic log label to the shared row decryption.
  return rows::decrypt_content(encryption, blob, key_ref, "Semantic decrypt failed");
}

boost::asio::awaitable<std::string> store(Project& project, SemanticMemory memory) {
  Engine& engine = project.engine();
  // The vector is taken from the plaintext, description first, before any encryption; the query
  // side embeds only the query text.
  std::string embedded_text = memory.pattern_description + " " + memory.content;
  memory.embedding =
      co_await engine.ext<EmbeddingService>().generate_embedding(std::move(embedded_text));
  // Awaited after the embedding and before any database access, so the transaction below runs with
  // no suspension inside it.
  co_await ensure_ready(project);

  Db& db = project.db();
  EncryptionEngine& encryption = get_encryption_engine(project);
  // One timestamp string serves both the row and the event, so the two always agree.
  const std::string now = iso_format(DateTime::from_system(engine.clock().wall_now()));
  {
    // Row, key and topics commit together or not at all.
    Transaction tx(db);
    PendingKey key = encryption.create_persisted_key("memory");
    const std::string blob = encryption.encrypt(memory.content, key.ref());
    rows::insert_semantic(db, memory, blob, key.ref(), now);
    // INSERT OR IGNORE makes an existing topic name or a tag listed twice harmless: each tag
    // yields at most one topics row and one link.
    for (const auto& tag : memory.topic_tags) {
      db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", tag);
      db.run("INSERT OR IGNORE INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", memory.id,
             tag);
    }
    tx.commit();
    // keep() is reached only after commit() returns, so a throw from encrypt, the insert or a
    // topic write leaves the key un-kept along with the uncommitted transaction.
    key.keep();
  }

  // Published after the block, so a store that throws publishes nothing.
  publish_event(engine, event_type::MEMORY_STORED,
                Json{{"tier", "semantic"},
                     {"memory_id", memory.id},
                     {"user_id", memory.user_id},
                     {"org_id", memory.org_id},
                     {"pattern", memory.pattern_description},
                     {"confidence", memory.confidence_score},
                     {"source_count", memory.source_episodic_count},
                     {"timestamp", now}},
                EventTime::given);
  // Memory text stays out of log lines: the pattern's length only.
  named_logger<"korvane.tcmg.semantic">()->info("Stored semantic memory {} ({} characters)",
                                                memory.id, cp_len(memory.pattern_description));
  co_return memory.id;
}

boost::asio::awaitable<std::vector<SemanticMemory>> query(Project& project, std::string org_id,
                                                          std::optional<std::string> user_id,
                                                          std::string query_text, int64_t limit) {
  std::vector<SemanticMemory> out;
  // Returns before embedding or touching the database, so a zero or negative limit costs nothing.
  if (limit <= 0) co_return out;
  std::optional<Embedding> query_embedding =
      co_await project.engine().ext<EmbeddingService>().generate_embedding(query_text);
  co_await ensure_ready(project);

  std::vector<Candidate> found;
  {
    Db& db = project.db();
    // With a user, that user's rows plus rows with no user; without one, every row of the org
    // regardless of user.
    if (user_id) {
      auto st = db.prepare(std::string("SELECT ") + rows::SEMANTIC_COLUMNS_WITHOUT_SOURCES +
                           " FROM semantic_memories WHERE org_id = ? AND (user_id = ? OR "
                           "user_id IS NULL) ORDER BY created_at DESC LIMIT ?");
      // saturating_multiply keeps 3 * limit from overflowing on a huge limit; limit 10 takes the
      // 30 newest rows.
      st.bind_all(org_id, *user_id, saturating_multiply(limit, 3));
      found = rows::fetch_semantic(st);
    } else {
      auto st = db.prepare(std::string("SELECT ") + rows::SEMANTIC_COLUMNS_WITHOUT_SOURCES +
                           " FROM semantic_memories WHERE org_id = ? "
                           "ORDER BY created_at DESC LIMIT ?");
      st.bind_all(org_id, saturating_multiply(limit, 3));
      found = rows::fetch_semantic(st);
    }
  }

  struct Scored {
    Candidate row;
    double score;
  };
  std::vector<Scored> scored;
  scored.reserve(found.size());
  for (auto& c : found) {
    double score = 0.0;
    // The score stays 0 when either vector is missing, and only rows actually compared receive
    // similarity_score in their metadata.
    if (has_vector(query_embedding) && has_vector(c.memory.embedding)) {
      score = cosine_similarity(query_embedding, c.memory.embedding);
      c.memory.metadata["similarity_score"] = score;
    }
    scored.push_back({std::move(c), score});
  }
  // The sort is stable over rows already in created_at DESC order, so equal scores keep recency,
  // and without a model (all 0) the result is the `limit` newest.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (scored.size() > static_cast<size_t>(limit)) {
    scored.erase(scored.begin() + limit, scored.end());
  }

  std::vector<Candidate> kept;
  kept.reserve(scored.size());
  for (auto& s : scored) kept.push_back(std::move(s.row));
  co_return finish(project, std::move(kept));
}

boost::asio::awaitable<std::vector<SemanticMemory>> get_user_profile(Project& project,
                                                                     std::string user_id) {
  co_await ensure_ready(project);
  // No org filter and no limit: every row of the user, highest confidence first.
  auto st = project.db().prepare(std::string("SELECT ") + rows::SEMANTIC_COLUMNS_WITHOUT_SOURCES +
                                 " FROM semantic_memories WHERE user_id = ? "
                                 "ORDER BY confidence_score DESC");
  st.bind_all(user_id);
  co_return finish(project, rows::fetch_semantic(st));
}

}  // namespace korvane::semantic
