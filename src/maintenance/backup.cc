#include "maintenance/backup.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <fstream>
#include <system_error>

#include "base/async.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "crypto/gcm.h"
#include "foundation/project_generation.h"
#include "foundation/schema.h"
#include "foundation/seams.h"
#include "memory/project_reset.h"

namespace korvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassphraseKdf = "pbkdf2-hmac-sha256";
constexpr size_t kPassphraseSaltBytes = 16;
// Bounds on the iteration count read back from metadata, which anyone could have edited.
constexpr int64_t kMinIterations = 1000;
constexpr int64_t kMaxIterations = 10'000'000;
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
// How long a copy into or out of a database waits while another connection holds it.
constexpr int kCopyWaitMs = 30000;

Json failed(const std::string& message) { return Json{{"error", message}, {"status", "failed"}}; }

Json size_kb(size_t bytes) { return py_round(static_cast<double>(bytes) / 1024.0, 1); }

std::string stamp_of(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

bool path_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// A stamp no backup of this second uses yet: the second itself, then "_01", "_02", ...,
// which sort after it and before the next second.
std::string unique_stamp(const fs::path& dir, const std::string& second) {
  if (!path_present(dir / (second + BACKUP_SUFFIX))) return second;
  for (int n = 1; n < 100; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%02d", n);
    std::string stamp = second + suffix;
    if (!path_present(dir / (stamp + BACKUP_SUFFIX))) return stamp;
  }
  throw IoError("too many backups within one second");
}

std::string stem_of(const std::string& backup_name) {
  return backup_name.substr(0, backup_name.size() - std::string_view(BACKUP_SUFFIX).size());
}

// Backup file names in the folder, oldest first.
std::vector<std::string> backup_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_backup_name(name) && is_plain_file(it->path())) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

KeyBytes passphrase_key(const std::string& passphrase, const std::string& salt, int iterations) {
  KeyBytes key{};
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), key.size(),
                        key.data()) != 1) {
    throw CryptoError("passphrase key derivation failed");
  }
  return key;
}

asio::awaitable<KeyBytes> derive_on_pool(Engine& engine, std::string passphrase, std::string salt,
                                         int iterations) {
  auto job = [&] { return passphrase_key(passphrase, salt, iterations); };
  co_return co_await run_on_pool(engine.pool(), job);
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string key_text(const KeyBytes& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string project_cwd(Project& project) {
  auto text = read_file(project.dir() / "project.json");
  Json j;
  if (text && py_loads(*text, j) && j.is_object()) {
    auto it = j.find("cwd");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

struct WrappedKey {
  std::string key_ref;
  std::string wrapped;
  std::string purpose;
};

std::vector<WrappedKey> backup_keys_of(Db& db) {
  std::vector<WrappedKey> keys;
  // A database made by opening the project before any schema (a fresh home) has no keys.
  if (db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'encryption_keys'").value_or(0) == 0) {
    return keys;
  }
  auto st = db.prepare("SELECT key_ref, encrypted_key, purpose FROM encryption_keys WHERE purpose = 'backup'");
  while (st.step()) keys.push_back({st.text(0), st.blob(1), st.text(2)});
  return keys;
}

// Prepares the restored copy before it goes into the database: the current schema (a
// backup may predate tables), data keys sealed under another master key (a passphrase
// backup from elsewhere) re-sealed under this project's, the live database's backup keys
// added so later backups stay restorable, and a new reset generation, so every process
// with the project open drops what it holds of the replaced content.
void prepare_restored_file(Db& db, const std::optional<KeyBytes>& from_master,
                           const KeyBytes& master, const std::vector<WrappedKey>& carried) {
  apply_project_schema(db);
  Transaction tx(db);
  if (from_master && *from_master != master) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto st = db.prepare("SELECT key_ref, encrypted_key FROM encryption_keys");
    while (st.step()) rows.emplace_back(st.text(0), st.blob(1));
    for (const auto& [key_ref, wrapped] : rows) {
      std::string raw = gcm_open(*from_master, wrapped);
      std::string resealed = gcm_seal(master, raw);
      OPENSSL_cleanse(raw.data(), raw.size());
      db.run("UPDATE encryption_keys SET encrypted_key = ? WHERE key_ref = ?", Blob{resealed},
             key_ref);
    }
  }
  for (const WrappedKey& key : carried) {
    db.run(
        "INSERT OR IGNORE INTO encryption_keys (key_ref, encrypted_key, purpose) VALUES (?, ?, ?)",
        key.key_ref, Blob{key.wrapped}, key.purpose);
  }
  write_new_reset_generation(db);
  tx.commit();
}

constexpr const char* kLinkedFolder = "Backup folder is a symbolic link — refused";

// The project's backup folder, created on demand; nothing when it, or the backups folder
// above it, is a symbolic link (backups would then be read from and written to wherever it
// points).
std::optional<fs::path> backup_dir_of(Project& project) {
  const fs::path root = project.engine().home() / "backups";
  const fs::path dir = root / project.hash();
  std::error_code ec;
  for (const fs::path& p : {root, dir}) {
    if (fs::is_symlink(fs::symlink_status(p, ec))) return std::nullopt;
  }
  ensure_private_dir(dir);
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
  return dir;
}

// A database file and the files SQLite keeps beside it.
void remove_db_files(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::remove(file.string() + suffix, ec);
  }
}

// Copies the database at `from` into a new file `to` inside one read transaction, on
// connections of its own (any thread). Returns the copy's size.
uint64_t snapshot_database(const fs::path& from, const fs::path& to) {
  remove_db_files(to);
  {
    std::unique_ptr<Db> source = Db::open(from.string(), kCopyWaitMs);
    std::unique_ptr<Db> copy = Db::open(to.string(), kCopyWaitMs);
    backup_database(*source, *copy, kCopyWaitMs);
  }
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(to.string() + suffix, ec);
  return fs::file_size(to);
}

// Whether the backup's metadata says it needs a passphrase (no key_ref, a kdf). Missing or
// unreadable metadata counts as not needing one: the restore then says what is wrong.
bool needs_passphrase(FileSystem& files, const fs::path& dir, const std::string& name) {
  try {
    std::optional<std::string> text = files.read_file(dir / (stem_of(name) + BACKUP_META_SUFFIX));
    Json meta;
    if (!text || !py_loads(*text, meta) || !meta.is_object()) return false;
    return !meta.value("key_ref", Json()).is_string() && meta.contains("kdf");
  } catch (const std::exception&) {
    return false;
  }
}

struct RestoreJob {
  int format = BACKUP_FORMAT_VERSION;
  KeyBytes key{};  // the backup's key (cleansed by run_restore)
  fs::path bak;
  fs::path db_path;
  std::optional<KeyBytes> from_master;
  KeyBytes master{};
  std::vector<WrappedKey> carried;
};

struct RestoreOutcome {
  uint64_t restored_size = 0;
  std::string error;  // a refusal; nothing was changed then
};

bool starts_like_database(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() == static_cast<std::streamsize>(sizeof head) &&
         std::string_view(head, sizeof head) == kSqliteHeader;
}

// The file work of a restore, on the pool with connections of its own: decrypts the backup
// into a temp file beside the database, checks it, keeps a consistent safety copy of the
// live database, then copies the temp file into the live database with the online backup,
// so every connection of every process sees the restored content (no file is replaced under
// a process that has it open). Throws DecryptError for a backup that does not authenticate;
// a refusal before the copy is an outcome with `error`.
RestoreOutcome run_restore(RestoreJob& job) {
  fs::path temp = job.db_path;
  temp += ".restore-tmp";
  fs::path safety = job.db_path;
  safety.replace_extension(".pre-restore.db");
  fs::path safety_temp = safety;
  safety_temp += ".tmp";
  struct Cleanup {
    const fs::path& a;
    const fs::path& b;
    KeyBytes& key;
    ~Cleanup() {
      OPENSSL_cleanse(key.data(), key.size());
      remove_db_files(a);
      remove_db_files(b);
    }
  } cleanup{temp, safety_temp, job.key};
  remove_db_files(temp);

  RestoreOutcome outcome;
  if (job.format >= 2) {
    outcome.restored_size = gcm_open_file(job.key, job.bak, temp);
  } else {
    // The first format: the lower-case hexadecimal text of the database, sealed whole.
    std::optional<std::string> blob = read_file(job.bak);
    if (!blob) throw IoError("cannot read " + job.bak.filename().string());
    std::string hex = gcm_open(job.key, *blob);
    std::optional<std::string> bytes = from_hex(hex);
    OPENSSL_cleanse(hex.data(), hex.size());
    if (!bytes) return RestoreOutcome{0, "Backup does not hold a database"};
    write_file_atomic(temp, *bytes);
    outcome.restored_size = bytes->size();
    OPENSSL_cleanse(bytes->data(), bytes->size());
  }
  if (!starts_like_database(temp)) return RestoreOutcome{0, "Backup does not hold a database"};
  {
    std::unique_ptr<Db> restored = Db::open(temp.string(), kCopyWaitMs);
    std::string verdict;
    try {
      auto st = restored->prepare("PRAGMA integrity_check");
      verdict = st.step() ? st.text(0) : "no answer";
    } catch (const SqliteError& e) {
      verdict = e.what();
    }
    if (verdict != "ok") {
      return RestoreOutcome{0, "Backup does not hold a sound database: " + verdict};
    }
    prepare_restored_file(*restored, job.from_master, job.master, job.carried);
  }

  std::error_code ec;
  if (is_plain_file(job.db_path)) {
    remove_db_files(safety_temp);
    {
      std::unique_ptr<Db> live = Db::open(job.db_path.string(), kCopyWaitMs);
      std::unique_ptr<Db> copy = Db::open(safety_temp.string(), kCopyWaitMs);
      backup_database(*live, *copy, kCopyWaitMs);
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      fs::remove(safety.string() + suffix, ec);
    fs::rename(safety_temp, safety);
    // The safety copy keeps the replaced file's time; a failure here loses only that.
    fs::last_write_time(safety, fs::last_write_time(job.db_path, ec), ec);
  }
  {
    std::unique_ptr<Db> from = Db::open(temp.string(), kCopyWaitMs);
    std::unique_ptr<Db> live = Db::open(job.db_path.string(), kCopyWaitMs);
    live->exec("PRAGMA journal_mode=WAL");
    backup_database(*from, *live, kCopyWaitMs);
  }
  return outcome;
}

}  // namespace

bool is_backup_name(const std::string& name) {
  std::string_view suffix(BACKUP_SUFFIX);
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
  if (name.find("..") != std::string::npos || name.front() == '.') return false;
  return true;
}

fs::path get_backup_dir(Project& project) {
  fs::path dir = project.engine().home() / "backups" / project.hash();
  ensure_private_dir(dir);
  return dir;
}

void cleanup_old_backups(Engine& engine, const fs::path& backup_dir) {
  FileSystem& files = engine_files(engine);
  std::vector<std::string> names = backup_names(backup_dir);
  for (size_t i = 0; names.size() - i > static_cast<size_t>(MAX_BACKUPS); ++i) {
    try {
      files.remove(backup_dir / names[i]);
      files.remove(backup_dir / (stem_of(names[i]) + BACKUP_META_SUFFIX));
      named_logger<"korvane.backup">()->debug("Cleaned up old backup: {}", names[i]);
    } catch (const std::exception& e) {
      named_logger<"korvane.backup">()->warn("Could not remove old backup {}: {}", names[i],
                                             e.what());
    }
  }
}

asio::awaitable<Json> create_backup(Project& project, std::optional<std::string> passphrase,
                                    BackupOptions options) {
  Engine& engine = project.engine();
  FileSystem& files = engine_files(engine);
  fs::path db_path = project.db_path();
  if (!is_plain_file(db_path)) co_return failed("No database to backup");
  std::optional<fs::path> checked_dir = backup_dir_of(project);
  if (!checked_dir) co_return failed(kLinkedFolder);
  const fs::path dir = *checked_dir;

  co_await ensure_ready(project);
  const bool with_passphrase = passphrase && !passphrase->empty();
  std::string salt;
  KeyBytes pass_key{};
  KeyBytes master{};
  if (with_passphrase) {
    std::vector<unsigned char> salt_bytes = random_bytes(kPassphraseSaltBytes);
    salt.assign(salt_bytes.begin(), salt_bytes.end());
    master = co_await engine.ext<MasterKeys>().get(project);
    pass_key = co_await derive_on_pool(engine, *passphrase, salt, options.passphrase_iterations);
  }

  const std::string stamp = unique_stamp(dir, stamp_of(engine.clock().wall_now()));
  const std::string name = stamp + BACKUP_SUFFIX;
  const fs::path bak = dir / name;
  const fs::path meta_path = dir / (stamp + BACKUP_META_SUFFIX);
  // Hidden working files: not backup names, so neither listed nor restorable.
  const fs::path snapshot = dir / ("." + stamp + ".snapshot");
  const fs::path part = dir / ("." + name + ".part");
  std::string key_ref;
  bool key_stored = false;
  auto clean_up = [&] {
    try {
      remove_db_files(snapshot);
      for (const fs::path& p : {part, bak, meta_path}) files.remove(p);
    } catch (...) {
    }
    if (!key_stored) return;
    try {
      project.db().run("DELETE FROM encryption_keys WHERE key_ref = ?", key_ref);
      get_encryption_engine(project).forget_key(key_ref);
    } catch (const std::exception& e) {
      named_logger<"korvane.backup">()->warn("Key of a failed backup not removed: {}", e.what());
    }
  };
  Json meta;
  // Taken before the copy: a reset from here on may leave the copy with destroyed data or
  // the restored database without the backup's key.
  const uint64_t generation = reset_generation(project);
  auto check_not_reset = [&] {
    if (reset_generation(project) != generation) {
      throw Error("the project's memory was reset while the backup was made");
    }
  };
  try {
    // A consistent copy inside one read transaction, on a connection of its own: whatever
    // this or another process commits or checkpoints meanwhile, the copy is one state.
    auto copy = [db_path, snapshot] { return snapshot_database(db_path, snapshot); };
    const uint64_t original = co_await run_on_pool(engine.pool(), copy);

    AsyncMutex::Guard key_guard;
    if (options.write_lock) key_guard = co_await options.write_lock->lock();
    check_not_reset();

    // The key comes after the copy, so a backup never holds its own key. It is stored at
    // once (no transaction may stay open across the encryption) and removed again when
    // the backup fails.
    KeyBytes stream_key = pass_key;
    if (!with_passphrase) {
      EncryptionEngine& encryption = get_encryption_engine(project);
      Transaction tx(project.db());
      PendingKey key = encryption.create_persisted_key("backup");
      tx.commit();
      key.keep();
      key_ref = key.ref();
      key_stored = true;
      stream_key = encryption.copy_key(key_ref);
    }
    key_guard.release();
    auto seal = [&stream_key, snapshot, part] {
      uint64_t n = gcm_seal_file(stream_key, snapshot, part);
      OPENSSL_cleanse(stream_key.data(), stream_key.size());
      remove_db_files(snapshot);
      return n;
    };
    const uint64_t sealed = co_await run_on_pool(engine.pool(), seal);

    // From here to the end nothing suspends: the backup is in place before any writer runs.
    AsyncMutex::Guard final_guard;
    if (options.write_lock) final_guard = co_await options.write_lock->lock();
    check_not_reset();
    files.rename(part, bak);
    meta["project_hash"] = project.hash();
    meta["project_cwd"] = project_cwd(project);
    meta["timestamp"] = iso_format(DateTime::from_system(engine.clock().wall_now()));
    meta["original_size_kb"] = size_kb(original);
    meta["encrypted_size_kb"] = size_kb(sealed);
    meta["key_ref"] = with_passphrase ? Json(nullptr) : Json(key_ref);
    meta["filename"] = name;
    meta["format_version"] = BACKUP_FORMAT_VERSION;
    if (with_passphrase) {
      meta["kdf"] = Json{{"name", kPassphraseKdf},
                         {"iterations", options.passphrase_iterations},
                         {"salt", to_hex(salt)}};
      meta["master_key"] = to_hex(gcm_seal(pass_key, key_text(master)));
    }
    files.write_file(meta_path, py_dumps_indent2(meta), true);
  } catch (const std::exception& e) {
    clean_up();
    named_logger<"korvane.backup">()->error("Backup failed: {}", e.what());
    co_return failed(std::string("Backup failed: ") + e.what());
  }
  OPENSSL_cleanse(pass_key.data(), pass_key.size());
  cleanup_old_backups(engine, dir);
  named_logger<"korvane.backup">()->info("Backup created: {} ({} KB)", name,
                                         py_float_repr(meta["encrypted_size_kb"].get<double>()));
  co_return Json{{"status", "success"},
                 {"backup_path", bak.string()},
                 {"original_size_kb", meta["original_size_kb"]},
                 {"encrypted_size_kb", meta["encrypted_size_kb"]},
                 {"timestamp", meta["timestamp"]}};
}

asio::awaitable<Json> restore_backup(Project& project, std::optional<std::string> backup_filename,
                                     std::optional<std::string> passphrase) {
  Engine& engine = project.engine();
  FileSystem& files = engine_files(engine);
  std::optional<fs::path> checked_dir = backup_dir_of(project);
  if (!checked_dir) co_return failed(kLinkedFolder);
  const fs::path dir = *checked_dir;
  const bool has_passphrase = passphrase && !passphrase->empty();
  std::string name;
  if (backup_filename) {
    name = *backup_filename;
    if (!is_backup_name(name)) co_return failed("Backup not found: " + name);
  } else {
    std::vector<std::string> names = backup_names(dir);
    if (names.empty()) co_return failed("No backups found");
    // The newest backup that can be restored with what was given: without a passphrase,
    // one that needs it is passed over.
    for (auto it = names.rbegin(); it != names.rend() && name.empty(); ++it) {
      if (has_passphrase || !needs_passphrase(files, dir, *it)) name = *it;
    }
    // Every one needs it: the newest answers that a passphrase is required.
    if (name.empty()) name = names.back();
  }
  fs::path bak = dir / name;
  std::error_code ec;
  if (!is_plain_file(bak) || fs::weakly_canonical(bak, ec).parent_path() != fs::weakly_canonical(dir, ec)) {
    co_return failed("Backup not found: " + name);
  }
  fs::path meta_path = dir / (stem_of(name) + BACKUP_META_SUFFIX);
  if (!is_plain_file(meta_path)) co_return failed("Backup metadata missing — cannot decrypt");
  Json meta;
  std::optional<std::string> meta_text = files.read_file(meta_path);
  if (!meta_text || !py_loads(*meta_text, meta) || !meta.is_object()) {
    co_return failed("Backup metadata unreadable — cannot decrypt");
  }
  if (meta.value("project_hash", Json()) != Json(project.hash())) {
    co_return failed("Backup belongs to another project");
  }
  const Json& version_field = meta.value("format_version", Json(1));
  if (!version_field.is_number_integer() || version_field.get<int64_t>() < 1 ||
      version_field.get<int64_t>() > BACKUP_FORMAT_VERSION) {
    co_return failed("Backup format not supported by this version");
  }
  const int format = static_cast<int>(version_field.get<int64_t>());

  co_await ensure_ready(project);
  KeyBytes master = co_await engine.ext<MasterKeys>().get(project);
  std::optional<KeyBytes> from_master;
  KeyBytes key{};
  const bool keyed = meta.value("key_ref", Json()).is_string();
  if (keyed) {
    const std::string key_ref = meta["key_ref"].get<std::string>();
    EncryptionEngine& encryption = get_encryption_engine(project);
    if (!encryption.key_exists(key_ref)) {
      co_return failed("Encryption key not found — backup cannot be decrypted");
    }
    key = encryption.copy_key(key_ref);
  } else if (meta.contains("kdf")) {
    if (!has_passphrase) co_return failed("Passphrase required to restore this backup");
    const Json& kdf = meta["kdf"];
    std::optional<std::string> salt =
        kdf.is_object() && kdf.value("salt", Json()).is_string() ? from_hex(kdf["salt"].get<std::string>()) : std::nullopt;
    Json iterations = kdf.is_object() ? kdf.value("iterations", Json()) : Json();
    std::optional<std::string> sealed_master =
        meta.value("master_key", Json()).is_string() ? from_hex(meta["master_key"].get<std::string>()) : std::nullopt;
    if (!salt || !sealed_master || !iterations.is_number_integer() ||
        iterations.get<int64_t>() < kMinIterations || iterations.get<int64_t>() > kMaxIterations ||
        kdf.value("name", Json()) != Json(kPassphraseKdf)) {
      co_return failed("Backup metadata unreadable — cannot decrypt");
    }
    key = co_await derive_on_pool(engine, *passphrase, *salt,
                                  static_cast<int>(iterations.get<int64_t>()));
    try {
      std::string raw = gcm_open(key, *sealed_master);
      if (raw.size() != KEY_SIZE) throw DecryptError("bad master key");
      KeyBytes old{};
      std::copy(raw.begin(), raw.end(), old.begin());
      OPENSSL_cleanse(raw.data(), raw.size());
      from_master = old;
    } catch (const DecryptError&) {
      co_return failed("Wrong passphrase or damaged backup");
    }
  } else {
    throw Error("Backup metadata has no key_ref");
  }

  // The live database's backup keys go into the restored one, so every backup stays
  // restorable (read here: the connection is the loop's).
  const fs::path db_path = project.db_path();
  std::vector<WrappedKey> carried;
  if (is_plain_file(db_path)) carried = backup_keys_of(project.db());

  RestoreJob job{.format = format,
                 .key = key,
                 .bak = bak,
                 .db_path = db_path,
                 .from_master = from_master,
                 .master = master,
                 .carried = std::move(carried)};
  OPENSSL_cleanse(key.data(), key.size());
  RestoreOutcome outcome;
  try {
    auto work = [&job] { return run_restore(job); };
    outcome = co_await run_on_pool(engine.pool(), work);
  } catch (const DecryptError&) {
    co_return failed(keyed ? "Backup damaged — it does not decrypt"
                           : "Wrong passphrase or damaged backup");
  } catch (const std::exception& e) {
    named_logger<"korvane.backup">()->error("Restore of {} failed: {}", name, e.what());
    co_return failed(std::string("Restore failed: ") + e.what());
  }
  if (!outcome.error.empty()) co_return failed(outcome.error);

  // The connection of this process saw the copy like any commit (the copy bumps the schema
  // version, so its statements prepare again); its caches did not: the ledger head, key
  // cache, working memory and prime cache of before are stale. The connection stays open:
  // work in flight on the loop may hold it.
  reset_project_state(project);
  named_logger<"korvane.backup">()->info("Database restored from {}", name);
  co_return Json{{"status", "success"},
                 {"restored_from", name},
                 {"restored_size_kb", size_kb(outcome.restored_size)},
                 {"timestamp", meta.value("timestamp", Json())},
                 {"message", RESTORE_MESSAGE}};
}

int remove_passphrase_backups(Project& project) {
  FileSystem& files = engine_files(project.engine());
  fs::path dir = project.engine().home() / "backups" / project.hash();
  int removed = 0;
  for (const std::string& name : backup_names(dir)) {
    fs::path meta_path = dir / (stem_of(name) + BACKUP_META_SUFFIX);
    Json meta;
    std::optional<std::string> text = files.read_file(meta_path);
    bool keyed = text && py_loads(*text, meta) && meta.is_object() &&
                 meta.value("key_ref", Json()).is_string();
    // A backup whose metadata is lost cannot be told apart: it goes too.
    if (keyed) continue;
    files.remove(dir / name);
    files.remove(meta_path);
    ++removed;
  }
  return removed;
}

std::vector<Json> list_backups(Project& project) {
  Engine& engine = project.engine();
  FileSystem& files = engine_files(engine);
  std::optional<fs::path> checked_dir = backup_dir_of(project);
  if (!checked_dir) return {};
  const fs::path dir = *checked_dir;
  std::vector<std::string> metas;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(BACKUP_META_SUFFIX) && is_plain_file(it->path())) metas.push_back(name);
  }
  std::sort(metas.rbegin(), metas.rend());
  std::vector<Json> out;
  for (const std::string& name : metas) {
    Json meta;
    std::optional<std::string> text = files.read_file(dir / name);
    if (!text || !py_loads(*text, meta) || !meta.is_object()) continue;
    std::string stem = name.substr(0, name.size() - std::string_view(BACKUP_META_SUFFIX).size());
    // The name the backup really has (the one a restore takes), whatever the metadata says.
    meta["filename"] = stem + BACKUP_SUFFIX;
    meta["exists"] = is_plain_file(dir / (stem + BACKUP_SUFFIX));
    meta["needs_passphrase"] = !meta.value("key_ref", Json()).is_string() && meta.contains("kdf");
    out.push_back(std::move(meta));
  }
  return out;
}

}  // namespace korvane
