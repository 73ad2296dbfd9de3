/*
 * Tests project backups: creating sealed copies of a project database, listing them from their
 * metadata files, restoring by default choice or by name, and refusing bad names, damaged files,
 * linked folders and failed writes without changing the live data. The fixture stores memories
 * through the episodic store with a store receipt each, so chain lengths and restored contents can
 * be compared before and after. Backups live in the home's backups folder under the project hash,
 * as a sealed file with a metadata file beside it. A helper also writes backups in the first
 * format, hex text sealed under a stored key, to check they still restore.
 */
#include "maintenance/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/pyfmt.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/project_generation.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "support/fake_file_system.h"
#include "support/fast_keys.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;

constexpr const char* kProjectA = "00000000000000aa";
constexpr const char* kProjectB = "00000000000000bb";

class BackupTest : public ::testing::Test {
 protected:
  // Every engine, including the second home in the passphrase test, goes through `prepare` so key
  // derivation is switched before any project is used.
  BackupTest() { prepare(t_); }

  static void prepare(testing::TestEngine& t) { testing::use_fast_key_derivation(*t.engine); }

  Project& project(const char* hash) { return t_.project(hash); }

  // Makes the project ready, stores one episodic memory and records a store receipt naming it, so
  // each call adds one memory and one receipt to the chain.
  std::string remember(Project& p, const std::string& text) {
    run_sync(t_.io, ensure_ready(p));
    std::string id = run_sync(
        t_.io, episodic::store(
                   p, EpisodicMemory(testing::fresh_stamp(), "local", "local", text, "current")));
    create_receipt(p, {.receipt_type = "store", .user_id = "local", .memories_created = {id}});
    return id;
  }

  // Returns decrypted memory texts in creation order; the ids are collected first, then each
  // memory is fetched through the episodic store.
  std::vector<std::string> contents(Project& p) {
    std::vector<std::string> ids;
    auto st = p.db().prepare("SELECT id FROM episodic_memories ORDER BY created_at");
    while (st.step()) ids.push_back(st.text(0));
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(run_sync(t_.io, episodic::get(p, id))->content);
    return out;
  }

  // With no passphrase the backup is sealed under a stored key; the 1000 iterations keep
  // passphrase derivation quick in tests.
  Json create(Project& p, std::optional<std::string> passphrase = std::nullopt) {
    return run_sync(t_.io, create_backup(p, passphrase, {.passphrase_iterations = 1000}));
  }
  // A null name leaves the choice of backup to the restore; a null passphrase gives none.
  Json restore(Project& p, std::optional<std::string> name = std::nullopt,
               std::optional<std::string> passphrase = std::nullopt) {
    return run_sync(t_.io, restore_backup(p, name, passphrase));
  }

  // A backup as the first format wrote it: the database file read whole after a
  // checkpoint, its lower-case hexadecimal text sealed under a new backup key, metadata
  // without format_version. `corrupt` overwrites every page after the first with noise.
  std::string write_first_format_backup(Project& p, const std::string& stamp,
                                        bool corrupt = false) {
    // The checkpoint moves all committed pages into the main file, so reading that file alone
    // captures the whole database.
    EXPECT_TRUE(p.db().checkpoint_truncate());
    std::string bytes = *read_file(p.db_path());
    if (corrupt) {
      // Bytes from offset 4096 onward are replaced with a pattern, leaving the first 4096 bytes
      // intact.
      for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
    }
    EncryptionEngine& encryption = get_encryption_engine(p);
    // The backup key is created inside a transaction that commits before the backup file is
    // written.
    Transaction tx(p.db());
    PendingKey key = encryption.create_persisted_key("backup");
    std::string blob = encryption.encrypt(to_hex(bytes), key.ref());
    tx.commit();
    key.keep();
    fs::path dir = t_.engine->home() / "backups" / p.hash();
    ensure_private_dir(dir);
    const std::string name = stamp + ".korvane.bak";
    write_file_atomic(dir / name, blob);
    Json meta;
    meta["project_hash"] = p.hash();
    meta["project_cwd"] = "";
    meta["timestamp"] = "2025-06-14T09:30:05.000001+00:00";
    // Sizes are in kilobytes rounded to one decimal, computed from the raw bytes and from the
    // sealed blob.
    meta["original_size_kb"] = py_round(bytes.size() / 1024.0, 1);
    meta["encrypted_size_kb"] = py_round(blob.size() / 1024.0, 1);
    meta["key_ref"] = key.ref();
    meta["filename"] = name;
    // The metadata shares the backup's stamp, with a different suffix.
    write_file_atomic(dir / (stamp + ".meta.json"), py_dumps_indent2(meta));
    return name;
  }

  int64_t count(Project& p, const char* table) {
    return *p.db().query_int(std::string("SELECT COUNT(*) FROM ") + table);
  }

  testing::TestEngine t_;
};

TEST_F(BackupTest, BackupThenRestoreBringsBackExactlyItsMemoriesAndChain) {
  Project& a = project(kProjectA);
  remember(a, "we deploy with blue green switches");
  remember(a, "the cache keeps ten minutes of sessions");
  std::vector<std::string> before = contents(a);

  // A backup without passphrase is sealed under a stored key, reported here by its path under the
  // project's backup folder.
  Json made = create(a);
  ASSERT_EQ(made["status"], "success") << made.dump();
  fs::path bak = made["backup_path"].get<std::string>();
  EXPECT_EQ(bak.parent_path(), t_.engine->home() / "backups" / kProjectA);
  // The database's bytes themselves, sealed: the file is the database's size plus nonce
  // and tag.
  uintmax_t db_size = static_cast<uintmax_t>(*a.db().query_int("PRAGMA page_count") *
                                             *a.db().query_int("PRAGMA page_size"));
  // The sealed file is the database's bytes plus 28 more.
  EXPECT_EQ(fs::file_size(bak), db_size + 28);
  std::vector<Json> listed = list_backups(a);
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : listed[0].items()) keys.push_back(k);
  // The stored metadata fields come first, in this order, and `exists` and `needs_passphrase`
  // follow them in each listed entry.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"project_hash", "project_cwd", "timestamp",
                                      "original_size_kb", "encrypted_size_kb", "key_ref",
                                      "filename", "format_version", "exists", "needs_passphrase"}));
  EXPECT_EQ(listed[0]["format_version"], BACKUP_FORMAT_VERSION);
  EXPECT_FALSE(listed[0]["needs_passphrase"].get<bool>());
  EXPECT_EQ(listed[0]["original_size_kb"], py_round(db_size / 1024.0, 1));
  EXPECT_EQ(listed[0]["filename"], bak.filename().string());
  EXPECT_TRUE(listed[0]["exists"].get<bool>());

  // A memory made after the backup must be gone once the restore is done.
  remember(a, "a memory made after the backup");
  Json restored = restore(a);
  ASSERT_EQ(restored["status"], "success") << restored.dump();
  EXPECT_EQ(restored["restored_from"], bak.filename().string());
  // The restore keeps the previous database beside the new one and leaves no temporary file.
  EXPECT_TRUE(fs::exists(a.dir() / "korvane.pre-restore.db"));
  EXPECT_FALSE(fs::exists(a.dir() / "korvane.db.restore-tmp"));

  EXPECT_EQ(contents(a), before);
  EXPECT_TRUE(verify_chain(a)["valid"].get<bool>());
  // The next receipt links to the restored chain, not to the one the process held.
  create_receipt(a, {.receipt_type = "query", .user_id = "local"});
  Json chain = verify_chain(a);
  EXPECT_TRUE(chain["valid"].get<bool>()) << chain.dump();
  // Three receipts: the two from the backed-up memories plus the new query; the post-backup
  // receipt was dropped with its memory.
  EXPECT_EQ(chain["chain_length"], 3);
  // The backup's own key was carried into the restored database: it restores again.
  EXPECT_EQ(restore(a)["status"], "success");
}

// Eleven backups made in quick succession still get distinct names, and only the ten newest are
// kept.
TEST_F(BackupTest, KeepsTheTenNewestWithDistinctNamesWithinASecond) {
  Project& a = project(kProjectA);
  remember(a, "retention fixture memory");
  std::vector<std::string> names;
  for (int i = 0; i < 11; ++i) {
    Json made = create(a);
    ASSERT_EQ(made["status"], "success");
    names.push_back(fs::path(made["backup_path"].get<std::string>()).filename().string());
  }
  std::vector<Json> listed = list_backups(a);
  ASSERT_EQ(listed.size(), 10u);
  // The list is newest first, so names[1] is the oldest kept and names[0] was deleted from disk.
  EXPECT_EQ(listed.front()["filename"], names.back());  // newest first
  EXPECT_EQ(listed.back()["filename"], names[1]);       // the oldest went
  EXPECT_FALSE(fs::exists(t_.engine->home() / "backups" / kProjectA / names[0]));
  for (const Json& entry : listed) EXPECT_TRUE(entry["exists"].get<bool>());
}

// Restoring one project neither reads another project's backups nor touches its database.
TEST_F(BackupTest, RestoreForOneProjectLeavesAnotherUntouched) {
  Project& a = project(kProjectA);
  Project& b = project(kProjectB);
  remember(a, "project a uses kafka");
  remember(b, "project b uses rabbitmq");
  Json made_a = create(a);
  ASSERT_EQ(create(b)["status"], "success");
  remember(a, "project a later moved to nats");
  remember(b, "project b later moved to sqs");
  std::vector<std::string> a_before = contents(a);
  std::string a_file = *read_file(a.db_path());

  // A's backup name is not B's: it is looked up in B's own folder.
  std::string a_name = fs::path(made_a["backup_path"].get<std::string>()).filename().string();
  // A name that climbs out of B's folder is not followed, so the restore fails.
  Json cross = restore(b, "../" + std::string(kProjectA) + "/" + a_name);
  EXPECT_EQ(cross["status"], "failed");

  // B's default restore picks B's own backup, which holds only its first memory.
  ASSERT_EQ(restore(b)["status"], "success");
  EXPECT_EQ(contents(b), std::vector<std::string>{"project b uses rabbitmq"});
  EXPECT_EQ(contents(a), a_before);
  // A's database file is byte for byte the same, and no pre-restore copy appeared for A.
  EXPECT_EQ(*read_file(a.db_path()), a_file);
  EXPECT_FALSE(fs::exists(a.dir() / "korvane.pre-restore.db"));
}

TEST_F(BackupTest, HostileNamesAreNotFoundAndChangeNothing) {
  Project& a = project(kProjectA);
  remember(a, "hostile names fixture");
  ASSERT_EQ(create(a)["status"], "success");
  fs::path dir = t_.engine->home() / "backups" / kProjectA;
  // A link inside the folder pointing at a file elsewhere.
  write_file_atomic(t_.tmp.path() / "outside.korvane.bak", "x");
  fs::create_symlink(t_.tmp.path() / "outside.korvane.bak", dir / "link.korvane.bak");
  std::string before = *read_file(a.db_path());
  // Separators of either kind, a drive prefix, an embedded NUL, dot names, an empty name, a
  // metadata name, a missing name and a link all get the same not-found answer.
  const std::string names[] = {
      "../other/20250101_000000.korvane.bak",
      "/etc/passwd",
      "sub/20250101_000000.korvane.bak",
      "sub\\20250101_000000.korvane.bak",
      "C:20250101_000000.korvane.bak",
      std::string("20250101\0_000000.korvane.bak", 28),
      "..korvane.bak",
      ".korvane.bak",
      "",
      "20250101_000000.meta.json",
      "20250101_000000.korvane.bak",  // a plain name that does not exist
      "link.korvane.bak",
  };
  for (const std::string& name : names) {
    Json r = restore(a, name);
    EXPECT_EQ(r["status"], "failed") << name;
    // The error repeats the requested name exactly.
    EXPECT_EQ(r["error"], "Backup not found: " + name) << name;
  }
  EXPECT_EQ(*read_file(a.db_path()), before);
  EXPECT_FALSE(fs::exists(a.dir() / "korvane.pre-restore.db"));
}

TEST_F(BackupTest, FailedWritesLeaveBackupsAndDatabaseIntact) {
  Project& a = project(kProjectA);
  remember(a, "failing disk fixture");
  ASSERT_EQ(create(a)["status"], "success");
  std::vector<Json> listed = list_backups(a);
  int64_t keys = count(a, "encryption_keys");
  RealFileSystem real;
  auto files = std::make_unique<testing::FailingFileSystem>(real);
  testing::FailingFileSystem* failing = files.get();
  // The engine's file system is replaced, so later backups go through the failing wrapper while
  // `failing` keeps access to its settings.
  t_.engine->set_service<FileSystem>(std::move(files));

  for (auto [operation, ending] :
       {std::pair{"rename", ".korvane.bak"}, std::pair{"write_file", ".meta.json"}}) {
    failing->clear();
    failing->fail(operation, ending, 0);
    Json r = create(a);
    EXPECT_EQ(r["status"], "failed") << ending;
    EXPECT_NE(r["error"].get<std::string>().find("Backup failed: injected failure"), std::string::npos);
    // A failed attempt leaves the listing exactly as it was.
    EXPECT_EQ(list_backups(a), listed) << ending;
    // The key made for the failed attempt is gone as well.
    EXPECT_EQ(count(a, "encryption_keys"), keys) << "no key left behind";
  }
  // Two entries remain: the one good backup and its metadata file.
  EXPECT_EQ(std::distance(fs::directory_iterator(t_.engine->home() / "backups" / kProjectA),
                          fs::directory_iterator()),
            2);

  // Nothing of the failed attempts stayed behind: no key, no working file.
  for (const auto& entry : fs::directory_iterator(t_.engine->home() / "backups" / kProjectA)) {
    // No working file, named with a leading dot, is left in the folder.
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST_F(BackupTest, MissingPiecesAreAnsweredAndChangeNothing) {
  Project& a = project(kProjectA);
  // With no backups at all, restore gives this error before any backup exists.
  EXPECT_EQ(restore(a)["error"], "No backups found");
  remember(a, "missing pieces fixture");
  Json made = create(a);
  fs::path bak = made["backup_path"].get<std::string>();
  // The first fifteen characters of the backup name are its stamp, which the metadata file shares.
  fs::path meta = bak.parent_path() / (bak.filename().string().substr(0, 15) + ".meta.json");
  ASSERT_TRUE(fs::exists(meta));
  fs::remove(meta);
  EXPECT_EQ(restore(a)["error"], "Backup metadata missing — cannot decrypt");
  // A backup without metadata is also left out of the listing.
  EXPECT_TRUE(list_backups(a).empty());
}

TEST_F(BackupTest, PassphraseBackupRestoresIntoAFreshHome) {
  Project& a = project(kProjectA);
  remember(a, "the passphrase backup keeps this");
  Json made = create(a, "correct horse battery staple");
  ASSERT_EQ(made["status"], "success") << made.dump();
  fs::path bak = made["backup_path"].get<std::string>();
  std::string stem = bak.filename().string().substr(0, 15);
  Json meta;
  ASSERT_TRUE(py_loads(*read_file(bak.parent_path() / (stem + ".meta.json")), meta));
  // A passphrase backup records no key reference, so it can be restored only with the passphrase.
  EXPECT_TRUE(meta["key_ref"].is_null());

  // Another home on this machine: its own salt, so its own master key; no database yet.
  testing::TestEngine other;
  prepare(other);
  fs::path dir = other.engine->home() / "backups" / kProjectA;
  ensure_private_dir(dir);
  fs::copy_file(bak, dir / bak.filename());
  fs::copy_file(bak.parent_path() / (stem + ".meta.json"), dir / (stem + ".meta.json"));
  // The fresh project has no database before the restore.
  Project& fresh = other.engine->project(kProjectA);

  auto restore_in = [&](std::optional<std::string> passphrase) {
    return run_sync(other.io, restore_backup(fresh, std::nullopt, passphrase));
  };
  EXPECT_EQ(restore_in(std::nullopt)["error"], "Passphrase required to restore this backup");
  // A wrong passphrase and a damaged file get the same answer.
  EXPECT_EQ(restore_in("wrong")["error"], "Wrong passphrase or damaged backup");
  Json restored = restore_in("correct horse battery staple");
  ASSERT_EQ(restored["status"], "success") << restored.dump();

  // The project is readied after the restore before its memories are read.
  run_sync(other.io, ensure_ready(fresh));
  std::string id = *[&] {
    auto st = fresh.db().prepare("SELECT id FROM episodic_memories");
    st.step();
    return std::optional<std::string>(st.text(0));
  }();
  EXPECT_EQ(run_sync(other.io, episodic::get(fresh, id))->content,
            "the passphrase backup keeps this");
  // The restored chain verifies in the new home too.
  EXPECT_TRUE(verify_chain(fresh)["valid"].get<bool>());
}

TEST_F(BackupTest, FirstFormatBackupsStillRestore) {
  Project& a = project(kProjectA);
  remember(a, "kept in the first format backup");
  std::string name = write_first_format_backup(a, "20250614_093005");
  remember(a, "made after the old backup");

  Json restored = restore(a, name);
  ASSERT_EQ(restored["status"], "success") << restored.dump();
  // First-format backups restore with the same message as current ones.
  EXPECT_EQ(restored["message"], RESTORE_MESSAGE);
  EXPECT_EQ(contents(a), std::vector<std::string>{"kept in the first format backup"});
  EXPECT_TRUE(verify_chain(a)["valid"].get<bool>());
}

TEST_F(BackupTest, DamagedOrUnsoundBackupsAreRefusedBeforeAnythingChanges) {
  Project& a = project(kProjectA);
  remember(a, "the live memory stays");
  std::string unsound = write_first_format_backup(a, "20250101_000000", /*corrupt=*/true);
  Json made = create(a);
  ASSERT_EQ(made["status"], "success");
  fs::path bak = made["backup_path"].get<std::string>();
  std::string sealed = *read_file(bak);
  // Flipping one bit in the middle of the sealed file makes decryption fail, so the restore stops
  // before touching the database.
  sealed[sealed.size() / 2] ^= 0x01;
  write_file_atomic(bak, sealed);
  std::vector<std::string> live = contents(a);

  Json damaged = restore(a, bak.filename().string());
  EXPECT_EQ(damaged["error"], "Backup damaged — it does not decrypt") << damaged.dump();
  // The corrupted first-format backup decrypts, but what it holds is not a sound database.
  Json corrupt = restore(a, unsound);
  EXPECT_EQ(corrupt["status"], "failed");
  // rfind at position 0 tests that the error starts with this text; details may follow it.
  EXPECT_EQ(corrupt["error"].get<std::string>().rfind("Backup does not hold a sound database", 0),
            0u)
      << corrupt.dump();
  // After both refusals the live memories and chain are unchanged and no restore files exist.
  EXPECT_EQ(contents(a), live);
  EXPECT_TRUE(verify_chain(a)["valid"].get<bool>());
  EXPECT_FALSE(fs::exists(a.dir() / "korvane.pre-restore.db"));
  EXPECT_FALSE(fs::exists(a.dir() / "korvane.db.restore-tmp"));
}

TEST_F(BackupTest, ARestoreReachesConnectionsThatAreAlreadyOpen) {
  Project& a = project(kProjectA);
  remember(a, "before the backup");
  ASSERT_EQ(create(a)["status"], "success");
  remember(a, "after the backup one");
  remember(a, "after the backup two");
  // Another process's connection, open across the restore.
  std::unique_ptr<Db> other = Db::open(a.db_path().string(), 5000);
  // Three memories before the restore: one backed up and two made after.
  ASSERT_EQ(other->query_int("SELECT COUNT(*) FROM episodic_memories"), 3);

  ASSERT_EQ(restore(a)["status"], "success");
  // The open connection sees one memory, so the restore changed the database this connection
  // already had open.
  EXPECT_EQ(other->query_int("SELECT COUNT(*) FROM episodic_memories"), 1);
  // It writes into the restored database, not into a file the restore set aside.
  other->run("INSERT INTO project_state (name, value) VALUES ('written_by_other', 'yes')");
  // A row written through the other connection is visible through the project's connection, so
  // both use the same file.
  EXPECT_EQ(a.db().query_int("SELECT COUNT(*) FROM project_state WHERE name = 'written_by_other'"),
            1);
  // A reset generation, read through the other connection, is recorded after the restore.
  EXPECT_NE(read_reset_generation(*other), "");
}

TEST_F(BackupTest, DefaultRestorePassesOverPassphraseBackupsWithoutOne) {
  Project& a = project(kProjectA);
  remember(a, "in the keyed backup");
  // The keyed backup is made first and the passphrase backup second, so the passphrase one is
  // newest.
  Json keyed = create(a);
  remember(a, "in the passphrase backup too");
  Json locked = create(a, "pass phrase");
  ASSERT_EQ(locked["status"], "success");
  std::vector<Json> listed = list_backups(a);
  ASSERT_EQ(listed.size(), 2u);
  // Newest first: the passphrase backup is listed before the keyed one.
  EXPECT_TRUE(listed[0]["needs_passphrase"].get<bool>());
  EXPECT_FALSE(listed[1]["needs_passphrase"].get<bool>());

  // Without a passphrase the default restore skips the newer passphrase backup and takes the keyed
  // one.
  Json plain = restore(a);
  ASSERT_EQ(plain["status"], "success") << plain.dump();
  EXPECT_EQ(plain["restored_from"],
            fs::path(keyed["backup_path"].get<std::string>()).filename().string());
  EXPECT_EQ(contents(a), std::vector<std::string>{"in the keyed backup"});
  // With the passphrase the default restore takes the newest backup, holding both memories.
  Json with = restore(a, std::nullopt, "pass phrase");
  ASSERT_EQ(with["status"], "success") << with.dump();
  EXPECT_EQ(contents(a).size(), 2u);
}

TEST_F(BackupTest, ALinkedBackupFolderIsRefused) {
  Project& a = project(kProjectA);
  remember(a, "linked folder fixture");
  fs::path elsewhere = t_.tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(t_.engine->home() / "backups");
  fs::create_directory_symlink(elsewhere, t_.engine->home() / "backups" / kProjectA);
  // Create, restore and list all refuse or return nothing, and nothing is written to the link's
  // target.
  EXPECT_EQ(create(a)["error"], "Backup folder is a symbolic link — refused");
  EXPECT_EQ(restore(a)["error"], "Backup folder is a symbolic link — refused");
  EXPECT_TRUE(list_backups(a).empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The action texts are the backup tool's argument values: each action has exactly its text,
// and text that names no action is refused.
TEST(BackupActionTest, TextsRoundTripAndUnknownTextIsRefused) {
  // Each action maps to exactly one text, both when parsing and when printing.
  const std::pair<const char*, BackupAction> cases[] = {
      {"create", BackupAction::kCreate},
      {"restore", BackupAction::kRestore},
      {"list", BackupAction::kList},
  };
  for (const auto& [text, action] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse<BackupAction>(text), action);
    EXPECT_EQ(to_string(action), text);
  }
  // Matching is exact: case, leading or trailing spaces and unlisted words all give no action.
  for (const char* unknown : {"", "Create", " list", "restore ", "purge", "delete"}) {
    EXPECT_EQ(parse<BackupAction>(unknown), std::nullopt) << unknown;
  }
}

}  // namespace
}  // namespace korvane
