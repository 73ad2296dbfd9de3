// Encrypted backups of one project's database, kept under <home>/backups/<project hash>/:
// made on demand by the backup tool and daily by the scheduler, listed, pruned to the ten
// newest, and restored with a safety copy of the database they replace.
//
// One project throughout: every function takes the Project whose file is copied, whose
// key encrypts and whose database is replaced. A backup file name is a name inside that
// project's backup folder, never a path.
//
// Called on the engine loop; the file work (copying, encrypting, decrypting, checking,
// copying back) runs on the worker pool on connections of its own, so the loop stays free.
// Other processes (the daemon beside local MCP servers) may have the project open
// throughout: a backup is copied inside one read transaction, and a restore copies into
// the live database with SQLite's online backup instead of replacing the file, so every
// connection of every process sees the restored content.
//
// Stored formats (must not change). `{stamp}.meta.json` records project_hash, project_cwd,
// timestamp, original_size_kb, encrypted_size_kb, key_ref, filename and format_version,
// with two-space indentation. `{stamp}.korvane.bak` is nonce (12 bytes), ciphertext, tag
// (16 bytes) under AES-256-GCM; its plaintext depends on format_version:
//   2: the database bytes themselves, streamed (the file is the database's size + 28);
//   1 (no format_version): the lower-case hexadecimal text of the database bytes, sealed
//      whole — still restored, no longer written.
// {stamp} is the UTC time of creation, "%Y%m%d_%H%M%S", followed by "_01", "_02", ... when
// that second already has a backup.
//
// Keys. A backup is encrypted under a fresh data key of purpose "backup" kept (wrapped) in
// the project's own database, so a lost database takes the ability to restore with it.
// A backup made with a passphrase is encrypted under a key derived from the passphrase
// instead (PBKDF2-HMAC-SHA256, salt and iteration count in the metadata, `key_ref` null)
// and carries the project's master key sealed under the same key, so it restores without
// the database, into a fresh home or on another machine: the restored data keys are
// re-wrapped under the master key of the place they are restored to.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/enum_text.h"
#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

inline constexpr int MAX_BACKUPS = 10;
inline constexpr const char* BACKUP_SUFFIX = ".korvane.bak";
inline constexpr const char* BACKUP_META_SUFFIX = ".meta.json";
inline constexpr int BACKUP_PASSPHRASE_ITERATIONS = 480000;
// The backup format written now (see above).
inline constexpr int BACKUP_FORMAT_VERSION = 2;
inline constexpr const char* RESTORE_MESSAGE =
    "Database restored. The restored data is in use now, by every process that has this "
    "project open.";

// What the backup tool is asked to do: make a backup, restore one, or list them.
enum class BackupAction { kCreate, kRestore, kList };

// The texts are the tool's argument values ("action"): they must not change.
constexpr std::array<EnumText<BackupAction>, 3> enum_texts(BackupAction) {
  return {{{BackupAction::kCreate, "create"},
           {BackupAction::kRestore, "restore"},
           {BackupAction::kList, "list"}}};
}

struct BackupOptions {
  // Derives the key of a passphrase backup (stored in its metadata for the restore).
  int passphrase_iterations = BACKUP_PASSPHRASE_ITERATIONS;
  // The engine's write lock, for a caller that does not hold it (the scheduler's backup
  // job): taken only around what the backup writes to the database (its key) and around
  // its final check, never across the copy or the encryption, so writers go on while the
  // database is copied. Null: the caller holds the lock throughout (the backup tool).
  AsyncMutex* write_lock = nullptr;
};

// <home>/backups/<project hash>, created (0700) on demand.
std::filesystem::path get_backup_dir(Project& project);

// Makes a backup of the project's database: a consistent copy (online backup inside one
// read transaction) into a temp file, encrypted in chunks (under a new "backup" key, or
// under `passphrase` when one is given and not empty) into the backup file, then its
// metadata, then keeps the ten newest. Memory stays at a few MB whatever the database's
// size. A reset of the project in this process (a restore, an annihilation) while the
// backup was being made fails it: its copy may hold destroyed data, and its key may not
// have reached the restored database. Answers {"status": "success", "backup_path",
// "original_size_kb", "encrypted_size_kb", "timestamp"} or {"error": "No database to backup",
// "status": "failed"}. A failure answers {"error": "Backup failed: ...", "status": "failed"} and
// leaves no new file and no new key behind; earlier backups and the database are
// untouched. A symbolic link as backup folder is refused.
boost::asio::awaitable<Json> create_backup(Project& project,
                                           std::optional<std::string> passphrase = std::nullopt,
                                           BackupOptions options = {});

// Restores the named backup over the project's database; without a name, the newest one
// that restores with what is given (without a passphrase, backups that need one are passed
// over). The backup is decrypted into a temp file beside the database and checked (a
// database, PRAGMA integrity_check "ok"); a consistent safety copy of the live database
// goes to korvane.pre-restore.db; then the temp file is copied into the live database with
// the online backup, so every process that has it open sees the restored content at once,
// and a new reset generation tells them to drop their copies of the old (foundation/
// project_generation.h). This process drops its own at once (key cache, ledger head,
// working memory, prime cache). Backup keys of the live database are carried into the
// restored one, so every backup stays restorable. Answers {"status": "success",
// "restored_from", "restored_size_kb", "timestamp", "message": RESTORE_MESSAGE} or a
// {"error", "status": "failed"} object (no backups, not found — also for a name that is
// not a plain backup name —, metadata missing, key not found, passphrase required or
// wrong, damaged, not a sound database, linked folder); nothing is changed then.
boost::asio::awaitable<Json> restore_backup(Project& project,
                                            std::optional<std::string> backup_filename = std::nullopt,
                                            std::optional<std::string> passphrase = std::nullopt);

// Every readable metadata file of the project's backups, newest first, each with
// `filename` (the backup's real name, from the metadata file's), `exists` (whether its
// backup file is there) and `needs_passphrase`. Malformed metadata is skipped.
std::vector<Json> list_backups(Project& project);

// Retention: deletes the oldest backups (and their metadata) of `backup_dir` while more than
// MAX_BACKUPS remain. Metadata without a backup is not counted.
void cleanup_old_backups(Engine& engine, const std::filesystem::path& backup_dir);

// Removes the project's passphrase backups (and their metadata), which no destroyed key
// protects; returns how many. Annihilation calls it. Throws IoError.
int remove_passphrase_backups(Project& project);

// Whether `name` is a plain backup file name: no separator, NUL, drive or parent part, and
// the backup suffix after a non-empty stem.
bool is_backup_name(const std::string& name);

}  // namespace korvane
