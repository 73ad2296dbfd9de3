/*
 * Runs the annihilation protocol on one project database or on several, and clears the
 * cross-project pool rows they contributed. annihilate puts the given project first and calls
 * annihilate_project on each project, collecting failures. It then calls remove_pool_contributions
 * for all of them and throws if anything failed. annihilate_project runs its phases under a
 * SecureDelete guard; on any failure it still writes a new reset generation and resets in-process
 * state before rethrowing.
 */
#include "annihilation/annihilator.h"

#include <filesystem>
#include <set>

#include "annihilation/data_overwriter.h"
#include "annihilation/embedding_poisoner.h"
#include "annihilation/key_destroyer.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "foundation/events.h"
#include "foundation/project_generation.h"
#include "foundation/project_identity.h"
#include "foundation/seams.h"
#include "ledger/ledger.h"
#include "maintenance/backup.h"
#include "memory/project_reset.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// The copy a restore keeps beside the database holds the keys and ciphertext of before.
void remove_safety_copy(Project& project) {
  // replace_extension swaps only the last extension, so a database file named korvane.db gives
  // korvane.pre-restore.db.
  fs::path copy = project.db_path();
  copy.replace_extension(".pre-restore.db");
  FileSystem& files = engine_files(project.engine());
  for (const char* suffix : {"", "-wal", "-shm"}) files.remove(copy.string() + suffix);
}

bool has_table(Db& db, const char* name) {
  // An absent count reads as zero, so a missing table is reported as absent rather than throwing.
  return db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name)
             .value_or(0) > 0;
}

}  // namespace

SecureDelete::SecureDelete(Db& db) : db_(db) {
  previous_ = db.query_int("PRAGMA secure_delete").value_or(0);
  db_.exec("PRAGMA secure_delete = ON");
}

SecureDelete::~SecureDelete() {
  try {
    db_.exec("PRAGMA secure_delete = " + std::to_string(previous_));
  } catch (...) {
    // The connection keeps zeroing freed space: safe, only slower.
  }
}

void truncate_log(Db& db) {
  // A false result means the log was not cut; it becomes an Error so the annihilation is reported
  // as failed.
  if (!db.checkpoint_truncate()) {
    // Another process (the daemon or a local server) is reading the project: the log is not
    // cut under it; the destroyed pages stay in the log until the annihilation runs again.
    throw Error(
        "the write-ahead log is in use by another process reading this project and was not "
        "truncated; it still holds earlier pages: run the annihilation again once that "
        "process is idle");
  }
}

AnnihilationResult annihilate_project(Project& project, const std::string& scope) {
  Engine& engine = project.engine();
  double started = engine.clock().monotonic_seconds();
  AnnihilationResult result;
  result.scope = scope;
  result.status = "executing";
  result.projects = {project.hash()};
  named_logger<"korvane.vortan.annihilator">()->warn("VORTAN ANNIHILATION INITIATED — scope={}",
                                                     scope);
  named_logger<"korvane.vortan.annihilator">()->warn(
      "This is IRREVERSIBLE. All memory data will be destroyed.");

  Db& db = project.db();
  try {
    // Lives for the whole try block, so rows freed by the phases below are zeroed in the file
    // rather than left in free pages.
    SecureDelete secure(db);

    named_logger<"korvane.vortan.annihilator">()->info("Phase 3: Embedding poisoning...");
    // Phase 3 runs first: the vectors are replaced with noise while their rows still exist, before
    // keys and content are destroyed.
    result.embeddings_poisoned = poison_all_embeddings(project);

    named_logger<"korvane.vortan.annihilator">()->info("Phase 1: Key destruction...");
    auto [keys, refs] = destroy_all_keys(project);
    result.keys_destroyed = keys;
    result.key_refs_destroyed = std::move(refs);

    named_logger<"korvane.vortan.annihilator">()->info("Phase 2: Data overwrite ({} passes)...",
                                                       OVERWRITE_PASSES);
    Json counts = overwrite_all_data(project);
    // overwrite_all_data always fills these four keys, so get<int64_t> never meets a missing
    // value.
    result.episodic_destroyed = counts["episodic"].get<int64_t>();
    result.semantic_destroyed = counts["semantic"].get<int64_t>();
    result.relationships_destroyed = counts["relationships"].get<int64_t>();
    result.topics_destroyed = counts["topics"].get<int64_t>();
    result.overwrite_passes = OVERWRITE_PASSES;
    // Predicted topic names are memory text too; the counters stay.
    db.run(
        "UPDATE pmp_metrics SET last_patterns_json = CASE WHEN json_valid(last_patterns_json) "
        "THEN json_set(last_patterns_json, '$.last_predicted_topics', json('[]')) ELSE '{}' END");
    {
      // Every other process with the project open drops its copies (working memory,
      // caches, keyword lists) when it sees the generation change.
      Transaction tx(db);
      // Its own committed transaction makes the new generation visible to other processes.
      write_new_reset_generation(db);
      tx.commit();
    }

    named_logger<"korvane.vortan.annihilator">()->info("Running SQLite VACUUM...");
    // VACUUM rebuilds the file from live rows only and cannot run inside an open transaction,
    // which is why the generation write above is committed first.
    db.exec("VACUUM");

    // Counted before the receipt below is created, so the figure excludes the final annihilate
    // receipt; e.g. 12 earlier receipts give 12.
    result.receipts_preserved = db.query_int("SELECT COUNT(*) FROM decision_receipts").value_or(0);
    DecisionReceiptModel receipt = create_receipt(
        project, {.receipt_type = "annihilate",
                  .user_id = "local",
                  .metadata = Json{{"scope", scope},
                                   {"method", ANNIHILATION_METHOD},
                                   {"phases", 3},
                                   {"keys_destroyed", result.keys_destroyed},
                                   {"episodic_destroyed", result.episodic_destroyed},
                                   {"semantic_destroyed", result.semantic_destroyed},
                                   {"embeddings_poisoned", result.embeddings_poisoned},
                                   {"relationships_destroyed", result.relationships_destroyed},
                                   {"overwrite_passes", result.overwrite_passes}}});
    result.receipt_id = receipt.id;
    // The log still holds frames of every version of the pages written since its last
    // restart, the ciphertext and wrapped keys of before among them.
    truncate_log(db);
  } catch (...) {
    // Whatever was destroyed must not be served from the process's copies either, nor
    // from another process's.
    try {
      // A failure inside a statement may leave a transaction open; it is rolled back first so the
      // generation write can start its own.
      if (db.in_transaction()) db.exec("ROLLBACK");
      Transaction tx(db);
      write_new_reset_generation(db);
      tx.commit();
    } catch (...) {
    }
    reset_project_state(project);
    throw;
  }
  // The process's copies: working memory, prime cache, key cache, ledger head.
  reset_project_state(project);
  remove_safety_copy(project);
  // Backups under a destroyed key are unreadable; one under a passphrase would not be.
  remove_passphrase_backups(project);

  // Milliseconds rounded to two places; e.g. 0.0123456 s elapsed gives 12.35.
  result.duration_ms = py_round((engine.clock().monotonic_seconds() - started) * 1000.0, 2);
  result.timestamp = engine_now_iso(engine);
  result.status = "completed";

  publish_event(engine, event_type::ANNIHILATION_COMPLETE,
                Json{{"scope", scope},
                     {"receipt_id", *result.receipt_id},
                     {"keys_destroyed", result.keys_destroyed},
                     {"memories_destroyed", result.episodic_destroyed + result.semantic_destroyed},
                     {"embeddings_poisoned", result.embeddings_poisoned},
                     {"duration_ms", result.duration_ms},
                     {"timestamp", *result.timestamp}},
                EventTime::given);

  named_logger<"korvane.vortan.annihilator">()->warn(
      "VORTAN ANNIHILATION COMPLETE — {} keys, {} episodic, {} semantic, {} embeddings, "
      "receipt={}... ({}ms)",
      result.keys_destroyed, result.episodic_destroyed, result.semantic_destroyed,
      result.embeddings_poisoned, result.receipt_id->substr(0, 8),
      py_float_repr(result.duration_ms));
  return result;
}

std::vector<std::string> projects_with_databases(Engine& engine) {
  std::set<std::string> hashes;
  std::error_code ec;
  fs::path root = engine.projects_dir();
  // The error_code overloads end the scan with the names found so far when the projects directory
  // is missing or unreadable, instead of throwing.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code exists_ec;
    // Only directories named like a project hash that hold a korvane.db file count; a failed
    // status check counts as no file.
    if (is_valid_project_hash(name) && fs::is_regular_file(it->path() / "korvane.db", exists_ec)) {
      hashes.insert(name);
    }
  }
  return {hashes.begin(), hashes.end()};
}

int64_t remove_pool_contributions(Engine& engine, const std::vector<std::string>& project_hashes) {
  // Nothing is deleted without projects, and the global database is not opened when its file does
  // not exist.
  if (project_hashes.empty()) return 0;
  std::error_code ec;
  if (!fs::exists(engine.home() / "global_semantic.db", ec)) return 0;
  Db& db = engine.get_global_db();
  if (!has_table(db, "global_semantic_memories")) return 0;
  SecureDelete secure(db);
  // One placeholder per hash; each statement below binds the hashes at positions 1 through n, in
  // the same order.
  std::string in = "(" + sql_placeholders(project_hashes.size()) + ")";
  int64_t removed = 0;
  {
    Transaction tx(db);
    // Topic rows go first: their subquery finds the memories by project, and it would match
    // nothing once the memory rows are deleted.
    if (has_table(db, "global_memory_topics")) {
      auto topics = db.prepare(
          "DELETE FROM global_memory_topics WHERE memory_id IN (SELECT id FROM "
          "global_semantic_memories WHERE source_project_hash IN " + in + ")");
      for (size_t i = 0; i < project_hashes.size(); ++i) topics.bind(static_cast<int>(i + 1), project_hashes[i]);
      topics.run();
    }
    auto rows =
        db.prepare("DELETE FROM global_semantic_memories WHERE source_project_hash IN " + in);
    for (size_t i = 0; i < project_hashes.size(); ++i) rows.bind(static_cast<int>(i + 1), project_hashes[i]);
    rows.run();
    // changes() reflects the last statement, so the count covers memory rows only, not topic rows.
    removed = db.changes();
    tx.commit();
  }
  // Compaction runs only when rows were removed, but the log is truncated every time.
  if (removed > 0) db.exec("VACUUM");
  truncate_log(db);
  return removed;
}

AnnihilationResult annihilate(Project& project, const std::string& scope) {
  if (scope != "project" && scope != "all") throw Error("Unknown scope: " + scope);
  Engine& engine = project.engine();
  std::vector<std::string> hashes;
  if (scope == "all") hashes = projects_with_databases(engine);
  std::erase(hashes, project.hash());
  // The given project is always first and appears once, even with scope "project" or before its
  // database exists.
  hashes.insert(hashes.begin(), project.hash());

  std::vector<std::string> failures;
  AnnihilationResult total;
  total.scope = scope;
  total.projects.clear();
  double started = engine.clock().monotonic_seconds();
  for (const std::string& hash : hashes) {
    try {
      AnnihilationResult one = annihilate_project(engine.project(hash), scope);
      if (hash == project.hash()) {
        // Only the given project's receipt becomes the total's; if that project fails, the total
        // gets none, and the run then ends in AnnihilationIncomplete.
        total.receipt_id = one.receipt_id;
      }
      total.keys_destroyed += one.keys_destroyed;
      total.key_refs_destroyed.insert(total.key_refs_destroyed.end(),
                                      one.key_refs_destroyed.begin(),
                                      one.key_refs_destroyed.end());
      total.episodic_destroyed += one.episodic_destroyed;
      total.semantic_destroyed += one.semantic_destroyed;
      total.receipts_preserved += one.receipts_preserved;
      total.relationships_destroyed += one.relationships_destroyed;
      total.topics_destroyed += one.topics_destroyed;
      total.embeddings_poisoned += one.embeddings_poisoned;
      total.timestamp = one.timestamp;
      total.projects.push_back(hash);
    } catch (const std::exception& e) {
      named_logger<"korvane.vortan.annihilator">()->error("Annihilation of project {} failed: {}",
                                                          hash, e.what());
      // Failures are collected rather than rethrown, so the remaining projects and the pool
      // removal still run.
      failures.push_back("project " + hash + " (" + e.what() + ")");
    }
  }
  // The pool rows of every project the protocol covered, also of one that failed part-way:
  // they hold the remembered text in the clear.
  try {
    total.global_pool_rows_destroyed = remove_pool_contributions(engine, hashes);
  } catch (const std::exception& e) {
    named_logger<"korvane.vortan.annihilator">()->error(
        "Removing the pool rows of annihilated projects failed: {}", e.what());
    failures.push_back(std::string("global pool rows of the annihilated projects (") + e.what() +
                       ")");
  }
  if (!failures.empty()) {
    std::string message = "Annihilation incomplete; not destroyed: ";
    for (size_t i = 0; i < failures.size(); ++i) message += (i ? "; " : "") + failures[i];
    // Thrown only after all the work is done; the message joins the failures with "; ", e.g.
    // "Annihilation incomplete; not destroyed: project X (reason)".
    throw AnnihilationIncomplete(message);
  }
  // Measured from before the first project, so it spans every project and the pool removal.
  total.duration_ms = py_round((engine.clock().monotonic_seconds() - started) * 1000.0, 2);
  total.status = "completed";
  return total;
}

}  // namespace korvane
