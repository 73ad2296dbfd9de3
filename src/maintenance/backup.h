// Encrypted backups of one project's database, kept under <home>/backups/<project hash>/:
// made on demand by the backup tool and daily by the scheduler, listed, pruned to the ten
// newest, and restored with a safety copy of the database they replace.
//
// One project throughout: every function takes the Project whose file is copied, whose
// key encrypts and whose database is replaced. A backup file name is a name inside that
// project's backup folder, never a path.
//
// Engine-loop only; the callers hold the daemon's write lock. Files are written, copied,
// renamed and removed through the engine's FileSystem seam (foundation/seams.h).
//
// Stored formats (must not change): `{stamp}.korvane.bak` is the encryption engine's
// output (nonce 12 bytes, ciphertext, tag 16 bytes) over the lower-case hexadecimal text
// of the database bytes; `{stamp}.meta.json` records project_hash, project_cwd, timestamp,
// original_size_kb, encrypted_size_kb, key_ref and filename, with two-space indentation.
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

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

inline constexpr int MAX_BACKUPS = 10;
inline constexpr const char* BACKUP_SUFFIX = ".korvane.bak";
inline constexpr const char* BACKUP_META_SUFFIX = ".meta.json";
inline constexpr int BACKUP_PASSPHRASE_ITERATIONS = 480000;

struct BackupOptions {
  // Derives the key of a passphrase backup (stored in its metadata for the restore).
  int passphrase_iterations = BACKUP_PASSPHRASE_ITERATIONS;
};

// <home>/backups/<project hash>, created (0700) on demand.
std::filesystem::path get_backup_dir(Project& project);

// Makes a backup of the project's database: checkpoints its log, reads the file, encrypts
// it (under a new "backup" key, or under `passphrase` when one is given and not empty),
// writes the backup and its metadata, then keeps the ten newest. Answers {"status":
// "success", "backup_path", "original_size_kb", "encrypted_size_kb", "timestamp"} or
// {"error": "No database to backup", "status": "failed"}. A failed write answers
// {"error": "Backup failed: ...", "status": "failed"} and leaves no new file and no new key
// behind; earlier backups and the database are untouched.
boost::asio::awaitable<Json> create_backup(Project& project,
                                           std::optional<std::string> passphrase = std::nullopt,
                                           BackupOptions options = {});

// Restores the named backup (the newest when none) over the project's database: the
// decrypted database is written to a temp file beside it, the live database is
// checkpointed, closed and copied to korvane.pre-restore.db, stale -wal/-shm files are
// removed and the temp file is renamed into place; then the process drops the project's
// cached state (key cache, ledger head, working memory, prime cache), so the next use reads
// the restored file and the next receipt links to the restored chain. Backup keys of the
// live database are carried into the restored one, so every backup stays restorable.
// Answers {"status": "success", "restored_from", "restored_size_kb", "timestamp",
// "message"} or a {"error", "status": "failed"} object (no backups, not found — also for a
// name that is not a plain backup name —, metadata missing, key not found, passphrase
// required or wrong, not a database of this project); nothing is changed then.
boost::asio::awaitable<Json> restore_backup(Project& project,
                                            std::optional<std::string> backup_filename = std::nullopt,
                                            std::optional<std::string> passphrase = std::nullopt);

// Every readable metadata file of the project's backups, newest first, each with `exists`
// (whether its backup file is there). Malformed metadata is skipped.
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
