// Annihilation: the irreversible destruction of a project's memory in three phases, run in
// the order 3 (embedding poisoning), 1 (key destruction), 2 (data overwrite), followed by
// VACUUM, a final `annihilate` receipt and event. The decision ledger is kept. Afterwards
// the database file, its write-ahead log and shared-memory file hold no wrapped key, no
// ciphertext and no plaintext of the destroyed memories (secure_delete for the whole run,
// the log truncated at the end), the project's rows in the cross-project pool are removed,
// and the process drops its cached copies (working memory, prime cache, key cache).
//
// Engine-loop only; synchronous SQL (no step suspends, so it holds no transaction across a
// co_await). Callers hold the daemon's write lock (the tool does).
#pragma once

#include <string>
#include <vector>

#include "annihilation/annihilation_result.h"
#include "base/errors.h"
#include "foundation/engine.h"

namespace korvane {

// Something could not be destroyed. The message names every project and store that was
// not (fully) destroyed and why; everything else was destroyed.
class AnnihilationIncomplete : public Error {
 public:
  using Error::Error;
};

// Runs the protocol. Scope "project": the project's database and its rows in the pool.
// Scope "all": every project database under the home (and `project`, even before its
// database exists) and every pool row those projects contributed; the counts of the
// result are sums over them, `receipt_id` is `project`'s receipt, `projects` lists them.
// Any other scope throws Error ("Unknown scope: ...") before anything is touched. A failure of one
// project or of the pool does not stop the rest; at the end it throws
// AnnihilationIncomplete naming what was not destroyed.
AnnihilationResult annihilate(Project& project, const std::string& scope = "project");

// The protocol on one project database (no pool, no other project), publishing the
// `annihilation_complete` event. Throws on the first failure; earlier phases stay done.
AnnihilationResult annihilate_project(Project& project, const std::string& scope);

// Removes the pool rows (and their topic rows) contributed by these projects from the
// global database, then compacts it and truncates its log so the plaintext descriptions
// leave no trace. Returns the number of rows removed (0 when the pool was never created).
// Throws SqliteError, or Error when the log could not be truncated.
int64_t remove_pool_contributions(Engine& engine, const std::vector<std::string>& project_hashes);

// The project hashes of every directory under <home>/projects that holds a database, in
// name order.
std::vector<std::string> projects_with_databases(Engine& engine);

// Freed pages and deleted cells are zeroed while one is alive, so nothing deleted meanwhile
// lingers in the file's free space; the connection's own setting comes back afterwards.
class SecureDelete {
 public:
  explicit SecureDelete(Db& db);
  ~SecureDelete();
  SecureDelete(const SecureDelete&) = delete;
  SecureDelete& operator=(const SecureDelete&) = delete;

 private:
  Db& db_;
  int64_t previous_ = 0;
};

// A checkpoint that copies the whole write-ahead log into the database file and truncates
// the log to zero bytes, so no frame of earlier versions of a page survives. Throws Error
// when a reader in another connection keeps the log from being truncated.
void truncate_log(Db& db);

}  // namespace korvane
