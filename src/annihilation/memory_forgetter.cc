/*
 * Forgets one memory across every place it is stored. forget_memory first asks find_row for an
 * episodic or semantic row; if there is none, it tries the tool session's working memory instead.
 * For a stored row, one transaction with secure_delete on removes its canary, relationship and
 * topic rows, any topic names left unused, its keyword-index row, the row itself and its data key.
 * Every path then drops the project's primes, removes the row's global-pool copies in their own
 * transaction, writes a receipt, and truncates the project log when a stored row was deleted.
 */
#include "annihilation/memory_forgetter.h"

#include <filesystem>
#include <vector>

#include "annihilation/annihilator.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "ledger/ledger.h"
#include "memory/keyword_index.h"
#include "memory/working_memory.h"
#include "priming/prime_cache.h"

namespace korvane {

namespace {

// The working memories the tools store live in this session.
constexpr const char* kToolSession = "current";

// The row's table name as used in SQL, the tier label that goes into the result and receipt, and
// the key reference, which is empty when the column is SQL NULL.
struct StoredRow {
  std::string table;
  std::string tier;
  std::optional<std::string> key_ref;
};

// Episodic is searched before semantic and the first hit wins, so an id in both tables is treated
// as episodic. Only these two fixed names are joined into the SQL text.
std::optional<StoredRow> find_row(Db& db, const std::string& memory_id) {
  for (const char* table : {"episodic_memories", "semantic_memories"}) {
    auto st = db.prepare(std::string("SELECT encryption_key_ref FROM ") + table + " WHERE id = ?");
    st.bind_all(memory_id);
    if (st.step()) {
      // The tier comes from the table name, for example "semantic_memories" gives "semantic".
      StoredRow row{table, table == std::string("episodic_memories") ? "episodic" : "semantic",
                    std::nullopt};
      // An empty key reference is kept here; forget_memory skips destroying it.
      if (!st.is_null(0)) row.key_ref = st.text(0);
      return row;
    }
  }
  return std::nullopt;
}

// Must run before the memory_topics rows are deleted, since the names are read from those links.
std::vector<std::string> topics_of(Db& db, const std::string& memory_id) {
  std::vector<std::string> names;
  auto st = db.prepare("SELECT topic_name FROM memory_topics WHERE memory_id = ?");
  st.bind_all(memory_id);
  while (st.step()) names.push_back(st.text(0));
  return names;
}

// Destroys the row's data key: the cached copy is overwritten, the stored row deleted
// (within the open transaction). True when a key was held or stored.
bool destroy_memory_key(Project& project, const std::string& key_ref) {
  bool destroyed = false;
  EncryptionEngine* encryption = project.find_ext<EncryptionEngine>();
  if (encryption && encryption->is_ready()) destroyed = encryption->destroy_key(key_ref);
  Db& db = project.db();
  db.run("DELETE FROM encryption_keys WHERE key_ref = ?", key_ref);
  // Counts as destroyed when either the engine held the key or a stored row was deleted; for
  // example, with no loaded engine but a stored key row, the DELETE changes one row and the result
  // is true.
  return destroyed || db.changes() > 0;
}

// The pool rows pinned or promoted from this memory hold its text in the clear.
int64_t remove_pool_rows(Project& project, const std::string& memory_id) {
  Engine& engine = project.engine();
  std::error_code ec;
  // With no pool file there is nothing to remove, so 0 is returned before the global database is
  // opened.
  if (!std::filesystem::exists(engine.home() / "global_semantic.db", ec)) return 0;
  Db& db = engine.get_global_db();
  // A pool database without the memories table also yields 0.
  if (db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                   "'global_semantic_memories'")
          .value_or(0) == 0) {
    return 0;
  }
  SecureDelete secure(db);
  int64_t removed = 0;
  {
    Transaction tx(db);
    // Topic links go first because the subquery finds ids through global_semantic_memories; once
    // those rows are deleted it would match nothing.
    db.run(
        "DELETE FROM global_memory_topics WHERE memory_id IN (SELECT id FROM "
        "global_semantic_memories WHERE source_project_hash = ? AND source_memory_id = ?)",
        project.hash(), memory_id);
    db.run(
        "DELETE FROM global_semantic_memories WHERE source_project_hash = ? AND "
        "source_memory_id = ?",
        project.hash(), memory_id);
    // Only the memory rows deleted by the statement above are counted, not the topic links.
    removed = db.changes();
    tx.commit();
  }
  // The pool's log is truncated only when something was actually deleted.
  if (removed > 0) truncate_log(db);
  return removed;
}

}  // namespace

Json ForgetResult::to_json() const {
  return Json{{"status", "forgotten"},
              {"memory_id", memory_id},
              {"tier", tier},
              {"key_destroyed", key_destroyed},
              {"relationships_removed", relationships_removed},
              {"topics_removed", topics_removed},
              {"global_pool_rows_removed", global_pool_rows_removed},
              {"receipt_id", receipt_id}};
}

std::optional<ForgetResult> forget_memory(Project& project, const std::string& memory_id) {
  Db& db = project.db();
  ForgetResult result;
  result.memory_id = memory_id;
  std::optional<StoredRow> row = find_row(db, memory_id);
  if (!row) {
    // An empty id is never tried as a working memory. When wm_remove finds nothing, nullopt is
    // returned before any prime, pool row or receipt is touched.
    if (memory_id.empty() || !wm_remove(project, kToolSession, memory_id)) return std::nullopt;
    result.tier = "working";
  } else {
    result.tier = row->tier;
    // Deleted cells are zeroed, so the row's bytes do not linger in the file's free space.
    SecureDelete secure(db);
    {
      Transaction tx(db);
      db.run("DELETE FROM canary_tokens WHERE episodic_memory_id = ?", memory_id);
      db.run("DELETE FROM memory_relationships WHERE source_id = ? OR target_id = ?", memory_id,
             memory_id);
      result.relationships_removed = db.changes();
      std::vector<std::string> topics = topics_of(db, memory_id);
      db.run("DELETE FROM memory_topics WHERE memory_id = ?", memory_id);
      // Holds the number of topic links removed, not topic names.
      result.topics_removed = db.changes();
      // A topic name no other memory carries goes too: the name is the memory's own text.
      for (const std::string& name : topics) {
        // The NOT EXISTS check keeps any name still linked to another memory; a repeated name in
        // the list only deletes once.
        db.run(
            "DELETE FROM topics WHERE name = ? AND NOT EXISTS (SELECT 1 FROM memory_topics "
            "WHERE topic_name = ?)",
            name, name);
      }
      // The keyword index is updated only for episodic rows.
      if (row->tier == "episodic") keyword::remove_memory(project, memory_id);
      db.run("DELETE FROM " + row->table + " WHERE id = ?", memory_id);
      if (row->key_ref && !row->key_ref->empty()) {
        // The key row is deleted inside the open transaction, so it commits along with the memory
        // row.
        result.key_destroyed = destroy_memory_key(project, *row->key_ref);
      }
      tx.commit();
    }
    // Runs after the commit, outside the transaction.
    keyword::settle(project);
  }
  // Primes may hold the memory's decrypted content.
  priming::invalidate_project_primes(project);
  // Runs for the working tier as well, since pool rows are matched by source id alone.
  result.global_pool_rows_removed = remove_pool_rows(project, memory_id);

  // The receipt holds only the id, the tier and the counts, never the memory's content.
  DecisionReceiptModel receipt = create_receipt(
      project, {.receipt_type = FORGET_RECEIPT_TYPE,
                .user_id = "local",
                .memories_accessed = {memory_id},
                .metadata = Json{{"memory_id", memory_id},
                                 {"tier", result.tier},
                                 {"key_destroyed", result.key_destroyed},
                                 {"relationships_removed", result.relationships_removed},
                                 {"topics_removed", result.topics_removed},
                                 {"global_pool_rows_removed", result.global_pool_rows_removed}}});
  result.receipt_id = receipt.id;
  // The log still holds the frames of the row's pages as they were before the deletion.
  if (row) truncate_log(db);
  // Only the first eight characters of the receipt id are logged.
  named_logger<"korvane.vortan.forget">()->info("Memory forgotten: {} ({}), receipt={}...",
                                                memory_id, result.tier,
                                                result.receipt_id.substr(0, 8));
  return result;
}

}  // namespace korvane
