#include "maintenance/backup.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <exception>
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

// Prepares the restored file before it replaces the database: data keys sealed under
// another master key (a passphrase backup from elsewhere) are re-sealed under this
// project's, and the live database's backup keys are added so later backups stay
// restorable.
void prepare_restored_file(const fs::path& file, const std::optional<KeyBytes>& from_master,
                           const KeyBytes& master, const std::vector<WrappedKey>& carried) {
  std::unique_ptr<Db> db = Db::open(file.string(), 5000);
  Transaction tx(*db);
  if (from_master && *from_master != master) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto st = db->prepare("SELECT key_ref, encrypted_key FROM encryption_keys");
    while (st.step()) rows.emplace_back(st.text(0), st.blob(1));
    for (const auto& [key_ref, wrapped] : rows) {
      std::string raw = gcm_open(*from_master, wrapped);
      std::string resealed = gcm_seal(master, raw);
      OPENSSL_cleanse(raw.data(), raw.size());
      db->run("UPDATE encryption_keys SET encrypted_key = ? WHERE key_ref = ?", Blob{resealed},
              key_ref);
    }
  }
  for (const WrappedKey& key : carried) {
    db->run("INSERT OR IGNORE INTO encryption_keys (key_ref, encrypted_key, purpose) VALUES (?, ?, ?)",
            key.key_ref, Blob{key.wrapped}, key.purpose);
  }
  tx.commit();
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

  co_await ensure_ready(project);
  bool with_passphrase = passphrase && !passphrase->empty();
  std::string salt;
  KeyBytes pass_key{};
  KeyBytes master{};
  if (with_passphrase) {
    std::vector<unsigned char> salt_bytes = random_bytes(kPassphraseSaltBytes);
    salt.assign(salt_bytes.begin(), salt_bytes.end());
    master = co_await engine.ext<MasterKeys>().get(project);
    pass_key = co_await derive_on_pool(engine, *passphrase, salt, options.passphrase_iterations);
  }

  // From here on nothing suspends: the key's transaction never spans a co_await.
  Db& db = project.db();
  if (!db.checkpoint_truncate()) co_return failed("Backup failed: the database is busy");
  std::optional<std::string> bytes = files.read_file(db_path);
  if (!bytes) co_return failed("Backup failed: the database cannot be read");
  std::string hex = to_hex(*bytes);

  fs::path dir = get_backup_dir(project);
  std::string stamp = unique_stamp(dir, stamp_of(engine.clock().wall_now()));
  std::string name = stamp + BACKUP_SUFFIX;
  fs::path bak = dir / name;
  fs::path meta_path = dir / (stamp + BACKUP_META_SUFFIX);
  Json meta;
  try {
    EncryptionEngine& encryption = get_encryption_engine(project);
    std::optional<Transaction> tx;
    PendingKey key;
    std::string blob;
    if (with_passphrase) {
      blob = gcm_seal(pass_key, hex);
    } else {
      tx.emplace(db);
      key = encryption.create_persisted_key("backup");
      blob = encryption.encrypt(hex, key.ref());
    }
    files.write_file(bak, blob, true);
    try {
      meta["project_hash"] = project.hash();
      meta["project_cwd"] = project_cwd(project);
      meta["timestamp"] = iso_format(DateTime::from_system(engine.clock().wall_now()));
      meta["original_size_kb"] = size_kb(bytes->size());
      meta["encrypted_size_kb"] = size_kb(blob.size());
      meta["key_ref"] = with_passphrase ? Json(nullptr) : Json(key.ref());
      meta["filename"] = name;
      if (with_passphrase) {
        meta["kdf"] = Json{{"name", kPassphraseKdf},
                           {"iterations", options.passphrase_iterations},
                           {"salt", to_hex(salt)}};
        meta["master_key"] = to_hex(gcm_seal(pass_key, key_text(master)));
      }
      files.write_file(meta_path, py_dumps_indent2(meta), true);
      if (tx) tx->commit();
    } catch (...) {
      try {
        files.remove(bak);
        files.remove(meta_path);
      } catch (...) {
      }
      throw;
    }
    key.keep();
  } catch (const std::exception& e) {
    named_logger<"korvane.backup">()->error("Backup failed: {}", e.what());
    co_return failed(std::string("Backup failed: ") + e.what());
  }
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
  fs::path dir = get_backup_dir(project);
  std::string name;
  if (backup_filename) {
    name = *backup_filename;
    if (!is_backup_name(name)) co_return failed("Backup not found: " + name);
  } else {
    std::vector<std::string> names = backup_names(dir);
    if (names.empty()) co_return failed("No backups found");
    name = names.back();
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

  co_await ensure_ready(project);
  KeyBytes master = co_await engine.ext<MasterKeys>().get(project);
  std::optional<KeyBytes> from_master;
  std::optional<std::string> blob = files.read_file(bak);
  if (!blob) throw IoError("cannot read " + name);
  std::string hex;
  const Json& key_ref = meta.value("key_ref", Json());
  if (key_ref.is_string()) {
    EncryptionEngine& encryption = get_encryption_engine(project);
    if (!encryption.key_exists(key_ref.get<std::string>())) {
      co_return failed("Encryption key not found — backup cannot be decrypted");
    }
    hex = encryption.decrypt(*blob, key_ref.get<std::string>());
  } else if (meta.contains("kdf")) {
    if (!passphrase || passphrase->empty()) co_return failed("Passphrase required to restore this backup");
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
    KeyBytes pass_key =
        co_await derive_on_pool(engine, *passphrase, *salt, static_cast<int>(iterations.get<int64_t>()));
    try {
      hex = gcm_open(pass_key, *blob);
      std::string raw = gcm_open(pass_key, *sealed_master);
      if (raw.size() != KEY_SIZE) throw DecryptError("bad master key");
      KeyBytes old{};
      std::copy(raw.begin(), raw.end(), old.begin());
      from_master = old;
    } catch (const DecryptError&) {
      co_return failed("Wrong passphrase or damaged backup");
    }
  } else {
    throw Error("Backup metadata has no key_ref");
  }
  std::optional<std::string> bytes = from_hex(hex);
  if (!bytes || !std::string_view(*bytes).starts_with(kSqliteHeader)) {
    co_return failed("Backup does not hold a database");
  }

  // From here on nothing suspends.
  fs::path db_path = project.db_path();
  fs::path temp = db_path;
  temp += ".restore-tmp";
  fs::path safety = db_path;
  safety.replace_extension(".pre-restore.db");
  try {
    files.write_file(temp, *bytes, true);
    std::vector<WrappedKey> carried;
    bool live = is_plain_file(db_path);
    if (live) carried = backup_keys_of(project.db());
    prepare_restored_file(temp, from_master, master, carried);
    if (live && !project.db().checkpoint_truncate()) throw Error("the database is busy");
    project.close_db();
    if (live) {
      files.copy_file(db_path, safety);
      // The safety copy keeps the replaced file's time; a failure here loses only that.
      std::error_code time_ec;
      fs::last_write_time(safety, fs::last_write_time(db_path, time_ec), time_ec);
    }
    for (const char* suffix : {"-wal", "-shm"}) files.remove(db_path.string() + suffix);
    files.rename(temp, db_path);
  } catch (const std::exception& e) {
    try {
      for (const char* suffix : {"", "-wal", "-shm"}) files.remove(temp.string() + suffix);
    } catch (...) {
    }
    named_logger<"korvane.backup">()->error("Restore of {} failed: {}", name, e.what());
    co_return failed(std::string("Restore failed: ") + e.what());
  }
  // The ledger head, key cache, working memory and prime cache of before are stale.
  reset_project_state(project);
  named_logger<"korvane.backup">()->info("Database restored from {}", name);
  co_return Json{{"status", "success"},
                 {"restored_from", name},
                 {"restored_size_kb", size_kb(bytes->size())},
                 {"timestamp", meta.value("timestamp", Json())},
                 {"message", "Database restored. Restart MCP server to use restored data."}};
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
  fs::path dir = get_backup_dir(project);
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
    meta["exists"] = is_plain_file(dir / (stem + BACKUP_SUFFIX));
    out.push_back(std::move(meta));
  }
  return out;
}

}  // namespace korvane
