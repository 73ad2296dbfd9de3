/*
 * Exercises the per-project EncryptionEngine: encrypting and decrypting payloads, key lifetimes
 * tied to database transactions, persistence across restarts, readiness, and how the inputs of the
 * master key are obtained. A Process is one engine on a temporary home, so a second Process on the
 * same root acts as a restart that reloads the stored keys. A stored blob is laid out as nonce,
 * ciphertext and tag. Failures show up either as typed exceptions from encrypt and decrypt, or as
 * placeholder strings from read_payload. The later sections test whether the salt comes from a
 * credential store or a salt file, check master key derivation against PBKDF2-HMAC-SHA256, and
 * test the machine identifier built from machine-id files, network interfaces and user variables.
 */
#include "crypto/encryption_engine.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <regex>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "foundation/database.h"
#include "support/fake_credential_store.h"
#include "support/fast_keys.h"
#include "support/run_sync.h"
#include "support/run_until.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeCredentialStore;
using testing::TempDir;

// One engine "process" on a shared home; a second one on the same home is a restart.
struct Process {
  // The project directory is root/workspace and the home is root/.korvane, so two Process objects
  // on one root share every project's files.
  explicit Process(const fs::path& root) {
    EngineOptions opts;
    opts.home = root / ".korvane";
    opts.default_cwd = (root / "workspace").string();
    opts.settings = testing::test_settings();
    opts.settings.project_cwd = opts.default_cwd;
    engine = std::make_unique<Engine>(std::move(opts), io.get_executor());
    testing::use_fast_key_derivation(*engine);
  }
  // The engine is reset in the destructor body, so it is gone before any member, the io_context
  // included, is destroyed.
  ~Process() { engine.reset(); }

  // Initializes the project's database on first use, so every caller gets a project with its
  // schema in place.
  Project& project(const std::string& hash) {
    Project& p = engine->project(hash);
    if (!p.initialized()) init_database(p);
    return p;
  }
  Project& default_project() { return project(engine->default_project_hash()); }
  // Runs ensure_ready to completion on io, then returns the project's engine, whether or not it
  // became ready.
  EncryptionEngine& ready(Project& p) {
    testing::run_sync(io, ensure_ready(p));
    return get_encryption_engine(p);
  }

  boost::asio::io_context io;
  std::unique_ptr<Engine> engine;
};

// Stores one payload the way the memory tiers do: key row and payload in one transaction.
std::string store_payload(Project& p, const std::string& text, std::string* blob_out) {
  // The key is created inside the transaction, and keep() runs only after commit succeeds. If
  // anything throws earlier, the PendingKey is dropped without keep, and
  // RolledBackWriteLeavesNoKeyBehind expects no key to remain in that case.
  auto& eng = get_encryption_engine(p);
  Transaction tx(p.db());
  PendingKey key = eng.create_persisted_key("memory");
  *blob_out = eng.encrypt(text, key.ref());
  tx.commit();
  key.keep();
  return key.ref();
}

// Members are initialized in declaration order: the temporary directory, the process on it, the
// default project, then its engine made ready.
class EncryptionEngineTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Process proc{tmp.path()};
  Project& project = proc.default_project();
  EncryptionEngine& eng = proc.ready(project);
};

// Each encryption draws a fresh nonce, so the same text under the same key gives two different
// blobs, each IV_SIZE + length + TAG_SIZE bytes; for 1024 x's that is IV_SIZE + 1024 + TAG_SIZE.
// The empty text is included. A ref has the form key-<purpose>-<12 hex digits>.
TEST_F(EncryptionEngineTest, RoundTripsWithFreshNonceAndStoredLayout) {
  const std::string texts[] = {"", "use pnpm, not npm", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe4\xb8\xad",
                               std::string(1024, 'x')};
  for (const auto& text : texts) {
    std::string ref = eng.generate_key("memory");
    EXPECT_TRUE(std::regex_match(ref, std::regex("key-memory-[0-9a-f]{12}"))) << ref;
    std::string a = eng.encrypt(text, ref);
    std::string b = eng.encrypt(text, ref);
    EXPECT_EQ(a.size(), IV_SIZE + text.size() + TAG_SIZE);
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(0, IV_SIZE), b.substr(0, IV_SIZE));
    EXPECT_EQ(eng.decrypt(a, ref), text);
    EXPECT_EQ(eng.decrypt(b, ref), text);
    EXPECT_EQ(eng.read_payload(a, ref), text);
    EXPECT_EQ(eng.get_key_purpose(ref), "memory");
  }
}

TEST_F(EncryptionEngineTest, DestroyedKeyReadsAsDestroyedAndLeavesNoRow) {
  std::string blob;
  std::string ref = store_payload(project, "secret plan", &blob);
  ASSERT_EQ(project.db().query_int("SELECT COUNT(*) FROM encryption_keys"), 1);

  // destroy_key returns true only the first time. Afterwards read_payload gives
  // KEY_DESTROYED_PLACEHOLDER, decrypt and encrypt throw KeyNotFoundError naming the ref, and the
  // row is gone.
  EXPECT_TRUE(eng.destroy_key(ref));
  EXPECT_FALSE(eng.key_exists(ref));
  EXPECT_EQ(eng.read_payload(blob, ref), KEY_DESTROYED_PLACEHOLDER);
  try {
    eng.decrypt(blob, ref);
    FAIL() << "decrypt with a destroyed key succeeded";
  } catch (const KeyNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Key reference '" + ref + "' not found in key store");
  }
  EXPECT_THROW(eng.encrypt("x", ref), KeyNotFoundError);
  EXPECT_FALSE(eng.destroy_key(ref));
  EXPECT_EQ(project.db().query_int("SELECT COUNT(*) FROM encryption_keys"), 0);

  // A restart does not bring it back.
  Process again(tmp.path());
  auto& eng2 = again.ready(again.default_project());
  EXPECT_FALSE(eng2.key_exists(ref));
}

// Flipping one bit of the nonce, the ciphertext or the tag, cutting the tag short, a blob shorter
// than nonce plus tag, an empty blob and one extra byte must all fail authentication. read_payload
// then returns DECRYPT_FAILED_PLACEHOLDER and fills in a reason.
TEST_F(EncryptionEngineTest, TamperedPayloadFailsAndReadsAsPlaceholder) {
  std::string ref = eng.generate_key("memory");
  const std::string good = eng.encrypt("the deploy key lives in vault", ref);
  struct Case {
    const char* name;
    std::string blob;
  };
  auto flip = [&](size_t i) {
    std::string b = good;
    b[i] ^= 0x01;
    return b;
  };
  const Case cases[] = {
      {"nonce", flip(0)},
      {"ciphertext", flip(IV_SIZE + 3)},
      {"tag", flip(good.size() - 1)},
      {"truncated tag", good.substr(0, good.size() - 1)},
      {"shorter than nonce and tag", good.substr(0, IV_SIZE + TAG_SIZE - 1)},
      {"empty", ""},
      {"appended byte", good + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(eng.decrypt(c.blob, ref), DecryptError);
    std::string why;
    EXPECT_EQ(eng.read_payload(c.blob, ref, &why), DECRYPT_FAILED_PLACEHOLDER);
    EXPECT_FALSE(why.empty());
  }
  // flip works on copies, so the original blob still decrypts.
  EXPECT_EQ(eng.decrypt(good, ref), "the deploy key lives in vault");
}

// A blob made under one key fails authentication under another key of the same purpose.
TEST_F(EncryptionEngineTest, WrongKeyFailsAuthentication) {
  std::string a = eng.generate_key("memory");
  std::string b = eng.generate_key("memory");
  std::string blob = eng.encrypt("text", a);
  EXPECT_THROW(eng.decrypt(blob, b), DecryptError);
  EXPECT_EQ(eng.read_payload(blob, b), DECRYPT_FAILED_PLACEHOLDER);
}

// encrypt accepts these invalid UTF-8 byte strings, but decrypt refuses to return them and throws
// DecryptError.
TEST_F(EncryptionEngineTest, NonUtf8PlaintextIsRefused) {
  std::string ref = eng.generate_key("memory");
  for (std::string bad : {std::string("\xff"), std::string("\xed\xa0\x80"),  // surrogate
                          std::string("\xc0\xaf"), std::string("ok\xe2\x82")}) {
    std::string blob = eng.encrypt(bad, ref);
    EXPECT_THROW(eng.decrypt(blob, ref), DecryptError);
  }
}

// Each project has its own key table: a ref from one project is unknown to the other and cannot
// decrypt there. After a restart, each project's engine decrypts its own payload.
TEST_F(EncryptionEngineTest, KeysSurviveRestartForEveryProject) {
  const std::string other_hash = "0123456789abcdef";
  Project& other = proc.project(other_hash);
  auto& other_eng = proc.ready(other);

  std::string blob_a, blob_b;
  std::string ref_a = store_payload(project, "default project text", &blob_a);
  std::string ref_b = store_payload(other, "other project text", &blob_b);

  // Keys are per project.
  EXPECT_FALSE(other_eng.key_exists(ref_a));
  EXPECT_THROW(other_eng.decrypt(blob_a, ref_a), KeyNotFoundError);
  EXPECT_FALSE(eng.key_exists(ref_b));

  Process again(tmp.path());
  auto& eng_a = again.ready(again.default_project());
  auto& eng_b = again.ready(again.project(other_hash));
  EXPECT_EQ(eng_a.decrypt(blob_a, ref_a), "default project text");
  EXPECT_EQ(eng_b.decrypt(blob_b, ref_b), "other project text");
  EXPECT_EQ(eng_b.get_key_purpose(ref_b), "memory");
}

// The exception leaves the scope without key.keep() and without commit, so the key and its row are
// both gone, and the stats report no keys.
TEST_F(EncryptionEngineTest, RolledBackWriteLeavesNoKeyBehind) {
  std::string ref;
  try {
    Transaction tx(project.db());
    PendingKey key = eng.create_persisted_key("memory");
    ref = key.ref();
    eng.encrypt("never stored", key.ref());
    throw std::runtime_error("payload insert failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(ref.empty());
  EXPECT_FALSE(eng.key_exists(ref));
  EXPECT_EQ(project.db().query_int("SELECT COUNT(*) FROM encryption_keys"), 0);
  EXPECT_EQ(py_dumps(eng.get_stats()), R"({"total_keys": 0, "by_purpose": {}})");
}

// A raw row with the same ref is inserted first. persist_key must then fail with a
// unique-constraint error rather than overwrite, and the stored bytes must stay as they were.
TEST_F(EncryptionEngineTest, PersistNeverReplacesAStoredKey) {
  std::string ref = eng.generate_key("memory");
  project.db().run("INSERT INTO encryption_keys (key_ref, encrypted_key, purpose) VALUES (?, ?, ?)",
                   ref, Blob{"someone else's key"}, "memory");
  try {
    eng.persist_key(ref);
    FAIL() << "persist_key replaced a stored key";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_unique_violation());
  }
  auto st = project.db().prepare("SELECT encrypted_key FROM encryption_keys WHERE key_ref = ?");
  st.bind_all(ref);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.blob(0), "someone else's key");
}

// A bit flipped inside one row's wrapped key makes only that key fail to load on restart. It
// counts as missing and its payload reads as destroyed, while the other key still loads and
// decrypts.
TEST_F(EncryptionEngineTest, DamagedWrappedKeyIsSkippedAndOthersLoad) {
  std::string blob_a, blob_b;
  std::string ref_a = store_payload(project, "first", &blob_a);
  std::string ref_b = store_payload(project, "second", &blob_b);
  // Wrapped keys are 60 bytes: nonce, 32 bytes of key, tag.
  auto st = project.db().prepare("SELECT encrypted_key FROM encryption_keys WHERE key_ref = ?");
  st.bind_all(ref_a);
  ASSERT_TRUE(st.step());
  std::string wrapped = st.blob(0);
  ASSERT_EQ(wrapped.size(), 60u);
  wrapped[20] ^= 0x40;
  project.db().run("UPDATE encryption_keys SET encrypted_key = ? WHERE key_ref = ?", Blob{wrapped},
                   ref_a);

  Process again(tmp.path());
  auto& eng2 = again.ready(again.default_project());
  EXPECT_FALSE(eng2.key_exists(ref_a));
  EXPECT_EQ(eng2.read_payload(blob_a, ref_a), KEY_DESTROYED_PLACEHOLDER);
  EXPECT_EQ(eng2.read_payload(blob_b, ref_b), "second");
}

// Overwriting the salt file with a different SALT_SIZE salt changes the master key, so after the
// restart no stored key can be unwrapped.
TEST_F(EncryptionEngineTest, WrongMasterKeyLoadsNothing) {
  std::string blob;
  std::string ref = store_payload(project, "machine bound", &blob);
  // Another salt is another master key, as on another machine or account.
  write_secret_file(project.dir() / SALT_FILE_NAME, std::string(SALT_SIZE, 'z'));

  Process again(tmp.path());
  auto& eng2 = again.ready(again.default_project());
  EXPECT_FALSE(eng2.key_exists(ref));
  EXPECT_EQ(eng2.read_payload(blob, ref), KEY_DESTROYED_PLACEHOLDER);
}

// by_purpose keeps the order in which purposes were first seen. Destroying the only backup key
// removes its entry instead of leaving a zero count.
TEST_F(EncryptionEngineTest, StatsCountPurposesInFirstMetOrder) {
  eng.generate_key("memory");
  std::string b = eng.generate_key("backup");
  eng.generate_key("memory");
  EXPECT_EQ(py_dumps(eng.get_stats()),
            R"({"total_keys": 3, "by_purpose": {"memory": 2, "backup": 1}})");
  eng.destroy_key(b);
  EXPECT_EQ(py_dumps(eng.get_stats()), R"({"total_keys": 2, "by_purpose": {"memory": 2}})");
  EXPECT_EQ(eng.key_refs().size(), 2u);
}

// Three coroutines start ensure_ready at once on one io_context. MasterKeys must report a single
// derivation, and every coroutine must finish without an exception.
TEST(EncryptionReadiness, ConcurrentFirstCallsDeriveOnce) {
  TempDir tmp;
  Process proc(tmp.path());
  Project& p = proc.default_project();
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(proc.io, ensure_ready(p), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ++done;
    });
  }
  ASSERT_TRUE(testing::run_until(proc.io, [&] { return done == 3; }));
  EXPECT_EQ(proc.engine->ext<MasterKeys>().derivations(), 1);
  EXPECT_TRUE(get_encryption_engine(p).is_ready());
}

// The second process never calls ensure_ready, yet key_exists and decrypt load the keys the first
// process stored, while is_ready stays false.
TEST(EncryptionReadiness, KeyOperationBeforeReadyStillLoadsPersistedKeys) {
  TempDir tmp;
  std::string blob, ref;
  {
    Process proc(tmp.path());
    Project& p = proc.default_project();
    proc.ready(p);
    ref = store_payload(p, "loaded lazily", &blob);
  }
  Process proc(tmp.path());
  auto& eng = get_encryption_engine(proc.default_project());
  EXPECT_FALSE(eng.is_ready());
  EXPECT_TRUE(eng.key_exists(ref));
  EXPECT_EQ(eng.decrypt(blob, ref), "loaded lazily");
}

// run_one starts the derivation, then reset_extensions replaces the project's extensions while it
// is running. The coroutine must still finish without an exception, and the engine
// get_encryption_engine returns afterwards must be ready.
TEST(EncryptionReadiness, ResetWhileWaitingReadiesTheFreshEngine) {
  TempDir tmp;
  Process proc(tmp.path());
  Project& p = proc.default_project();
  bool finished = false;
  boost::asio::co_spawn(proc.io, ensure_ready(p), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    finished = true;
  });
  proc.io.run_one();  // starts the derivation on the pool
  p.reset_extensions();
  ASSERT_TRUE(testing::run_until(proc.io, [&] { return finished; }));
  EXPECT_TRUE(get_encryption_engine(p).is_ready());
}

// --- salt precedence -----------------------------------------------------------------------

TEST(ProjectSalt, PrecedenceOfStoreOverFile) {
  // The store entry for a project is "salt:" followed by the project hash, and the store and file
  // salts differ, so the result shows where the salt came from.
  const std::string ph = "00112233aabbccdd";
  const std::string entry = "salt:" + ph;
  const std::string store_salt(32, 's');
  const std::string file_salt(32, 'f');
  // kNone passes no store at all; kEmpty is a store with no entry; kHas holds a valid hex salt;
  // kRefusesWrites and kFailsReads make the fake fail those operations; kGarbage holds text that
  // is not hex.
  enum class Store { kNone, kEmpty, kHas, kRefusesWrites, kFailsReads, kGarbage };
  struct Case {
    const char* name;
    Store store;
    bool file;
    // What the salt must be: "store", "file" or "new".
    std::string expect;
    bool expect_in_store;
    bool expect_file;
  };
  // A readable store salt wins. Otherwise a file salt is used and copied into a store that can be
  // written, and the file is kept. With neither, a new salt goes to the store if it accepts
  // writes, or else to a 0600 file. A store that fails to read is never written, and garbage in
  // the store is replaced by the resolved salt.
  const Case cases[] = {
      {"store and file: store wins", Store::kHas, true, "store", true, true},
      {"store only", Store::kHas, false, "store", true, false},
      {"file only: copied to store, file kept", Store::kEmpty, true, "file", true, true},
      {"file only, store refuses writes", Store::kRefusesWrites, true, "file", false, true},
      // A store that fails to read may hold the real salt: it is never written.
      {"file only, store unreadable", Store::kFailsReads, true, "file", false, true},
      {"neither, store unreadable: new salt in the file", Store::kFailsReads, false, "new", false,
       true},
      {"file only, store holds garbage", Store::kGarbage, true, "file", true, true},
      {"neither: new salt in store", Store::kEmpty, false, "new", true, false},
      {"neither, store refuses writes: file", Store::kRefusesWrites, false, "new", false, true},
      {"neither, no store: file", Store::kNone, false, "new", false, true},
      {"file, no store", Store::kNone, true, "file", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = tmp.path() / "projects" / ph;
    ensure_private_dir(dir);
    if (c.file) write_secret_file(dir / SALT_FILE_NAME, file_salt);
    FakeCredentialStore store;
    if (c.store == Store::kHas) store.put(KEYRING_SERVICE, entry, to_hex(store_salt));
    if (c.store == Store::kGarbage) store.put(KEYRING_SERVICE, entry, "not hex!");
    if (c.store == Store::kRefusesWrites) store.set_fail_writes(true);
    if (c.store == Store::kFailsReads) store.set_fail_reads(true);

    // kNone is the only case that passes a null store.
    std::string salt = resolve_project_salt(dir, ph, c.store == Store::kNone ? nullptr : &store);
    if (c.expect == "store") {
      EXPECT_EQ(salt, store_salt);
    }
    if (c.expect == "file") {
      EXPECT_EQ(salt, file_salt);
    }
    if (c.expect == "new") {
      EXPECT_EQ(salt.size(), SALT_SIZE);
      EXPECT_NE(salt, store_salt);
      EXPECT_NE(salt, file_salt);
    }
    // The store holds the salt hex-encoded.
    auto stored = store.get(KEYRING_SERVICE, entry);
    if (c.expect_in_store) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, to_hex(salt));
    } else {
      EXPECT_FALSE(stored);
    }
    auto on_disk = read_file(dir / SALT_FILE_NAME);
    EXPECT_EQ(on_disk.has_value(), c.expect_file);
    // When the store wins, the file keeps its own, different salt, so the file's content is
    // compared only in the other cases.
    if (on_disk && c.expect != "store") {
      EXPECT_EQ(*on_disk, salt);
    }
    if (on_disk) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / SALT_FILE_NAME).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Resolving again gives the same salt: nothing was left half-made.
    EXPECT_EQ(resolve_project_salt(dir, ph, c.store == Store::kNone ? nullptr : &store), salt);
  }
}

// An empty salt file raises IoError, and the file stays empty instead of being replaced.
TEST(ProjectSalt, UnreadableSaltFileIsNeverReplaced) {
  TempDir tmp;
  fs::path dir = tmp.path() / "p";
  ensure_private_dir(dir);
  write_secret_file(dir / SALT_FILE_NAME, "");
  EXPECT_THROW(resolve_project_salt(dir, "00112233aabbccdd", nullptr), IoError);
  EXPECT_EQ(read_file(dir / SALT_FILE_NAME), std::string());
}

// A ring buffer sink collects debug logs from the named logger for the lifetime of one engine that
// has a fake store. The salt goes to the store and no salt file is written. No log line may
// contain the salt's hex, and the line announcing the new salt must appear.
TEST(ProjectSalt, EngineUsesInstalledStoreAndNeverLogsSecrets) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  auto logger = get_logger("korvane.encryption.simulated_he");
  logger->sinks().push_back(sink);
  auto old_level = logger->level();
  logger->set_level(spdlog::level::debug);

  TempDir tmp;
  std::string salt_hex;
  {
    Process proc(tmp.path());
    auto fake = std::make_unique<FakeCredentialStore>();
    FakeCredentialStore* store = fake.get();
    proc.engine->set_service<CredentialStore>(std::move(fake));
    Project& p = proc.default_project();
    auto& eng = proc.ready(p);
    auto stored = store->get(KEYRING_SERVICE, "salt:" + p.hash());
    ASSERT_TRUE(stored);
    salt_hex = *stored;
    EXPECT_FALSE(fs::exists(p.dir() / SALT_FILE_NAME));
    std::string blob;
    std::string ref = store_payload(p, "x", &blob);
    eng.destroy_key(ref);
  }
  // Removes the sink this test added, which is the last one, and restores the level before the
  // checks below.
  logger->sinks().pop_back();
  logger->set_level(old_level);

  auto lines = sink->last_formatted();
  ASSERT_FALSE(lines.empty());
  bool announced = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(salt_hex), std::string::npos) << line;
    if (line.find("Generated new master key salt in OS keyring") != std::string::npos) {
      announced = true;
    }
  }
  EXPECT_TRUE(announced);
}

// A process on `root` whose credential store is a fake the test keeps a handle on.
struct ProcessWithStore : Process {
  // The fake is handed to the engine through set_service, and *handle is set to it so the test can
  // script it and inspect it.
  explicit ProcessWithStore(const fs::path& root, FakeCredentialStore** handle) : Process(root) {
    auto fake = std::make_unique<FakeCredentialStore>();
    *handle = fake.get();
    engine->set_service<CredentialStore>(std::move(fake));
  }
};

// A first run with a credential store: one payload stored, the salt kept in the store.
struct StoredInFirstRun {
  std::string blob, ref, project_hash, salt_hex;
};
// Returns the payload, its ref, the project hash and the salt hex the store received, or an empty
// hex when it holds none. The process ends when this function returns, so the caller's next
// Process is a restart.
StoredInFirstRun store_in_first_run(const fs::path& root, const std::string& text) {
  StoredInFirstRun out;
  FakeCredentialStore* store = nullptr;
  ProcessWithStore first(root, &store);
  Project& p = first.default_project();
  first.ready(p);
  out.ref = store_payload(p, text, &out.blob);
  out.project_hash = p.hash();
  out.salt_hex = store->get(KEYRING_SERVICE, "salt:" + p.hash()).value_or("");
  return out;
}

// The second run finds the right salt in a store whose reads fail. ensure_ready completes but
// leaves the engine not ready: reads give KEY_DESTROYED_PLACEHOLDER and writes throw
// EncryptionUnavailableError naming the locked keyring. No new salt is drawn, so once reads work
// again, ready() loads the key and both old and new payloads decrypt.
TEST(ProjectSalt, FailingStoreNeverCostsAProjectItsKeys) {
  TempDir tmp;
  const StoredInFirstRun first = store_in_first_run(tmp.path(), "kept through a locked keyring");
  const std::string &blob = first.blob, &ref = first.ref, &ph = first.project_hash,
                    &salt_hex = first.salt_hex;
  ASSERT_FALSE(salt_hex.empty());
  FakeCredentialStore* store = nullptr;
  ProcessWithStore second(tmp.path(), &store);
  store->put(KEYRING_SERVICE, "salt:" + ph, salt_hex);
  store->set_fail_reads(true);
  Project& p = second.default_project();
  auto& eng = second.ready(p);  // reads go on while the key is unavailable
  EXPECT_FALSE(eng.is_ready());
  EXPECT_EQ(eng.read_payload(blob, ref), KEY_DESTROYED_PLACEHOLDER);
  try {
    std::string unused;
    store_payload(p, "refused", &unused);
    ADD_FAILURE() << "a write went through without the master key";
  } catch (const EncryptionUnavailableError& e) {
    EXPECT_NE(std::string(e.what()).find("keyring locked"), std::string::npos) << e.what();
  }
  // Nothing was drawn: the store keeps its salt, no salt file appeared, the keys stay.
  EXPECT_EQ(store->get(KEYRING_SERVICE, "salt:" + ph), salt_hex);
  EXPECT_EQ(store->writes(), 0);
  EXPECT_FALSE(fs::exists(p.dir() / SALT_FILE_NAME));
  EXPECT_EQ(p.db().query_int("SELECT COUNT(*) FROM encryption_keys"), 1);

  // The store answers again: the next use gets the key and loses nothing.
  store->set_fail_reads(false);
  second.ready(p);
  EXPECT_TRUE(eng.is_ready());
  EXPECT_EQ(eng.read_payload(blob, ref), "kept through a locked keyring");
  std::string more;
  std::string ref2 = store_payload(p, "written after", &more);
  EXPECT_EQ(eng.read_payload(more, ref2), "written after");
}

// Without any store, a project whose database already holds keys gets no new salt. generate_key
// throws, no salt file is written, and unavailable_cause mentions the missing salt.
TEST(ProjectSalt, ProjectWithKeysButNoSaltDrawsNone) {
  TempDir tmp;
  const StoredInFirstRun first = store_in_first_run(tmp.path(), "salt lives in the store");
  const std::string &blob = first.blob, &ref = first.ref;
  // The next run finds no usable store (its probe got no answer, say): the project has
  // keys, so no salt is made up for it.
  Process second(tmp.path());
  Project& p = second.default_project();
  auto& eng = second.ready(p);
  EXPECT_EQ(eng.read_payload(blob, ref), KEY_DESTROYED_PLACEHOLDER);
  EXPECT_THROW(eng.generate_key("memory"), EncryptionUnavailableError);
  EXPECT_FALSE(fs::exists(p.dir() / SALT_FILE_NAME));
  ASSERT_TRUE(eng.unavailable_cause());
  EXPECT_NE(eng.unavailable_cause()->find("no salt"), std::string::npos);
}

// --- building blocks -----------------------------------------------------------------------

TEST(MasterKeyDerivation, MatchesPbkdf2HmacSha256) {
  // The salt is the 32 bytes 0 through 31. Per the comment below, the password is the machine id
  // and the project hash joined by a colon, with 480000 iterations and a 32-byte key.
  std::string salt;
  for (int i = 0; i < 32; ++i) salt.push_back(static_cast<char>(i));
  // hashlib.pbkdf2_hmac("sha256", b"3285175894017-alice:0123456789abcdef", bytes(range(32)),
  //                     480000, 32)
  KeyBytes key = derive_master_key("3285175894017-alice", "0123456789abcdef", salt);
  EXPECT_EQ(to_hex(key.data(), key.size()),
            "d26f8fe28fc2d5ba2c3a67d74512eae9af22859beff8fdeea1816ee475fb4146");
}

// An interface of a fake /sys/class/net. `device`: the path (under the fake device tree)
// its device link points to, as for a real card; nullptr for a virtual interface.
struct FakeIface {
  std::string name, address, assign_type;
  const char* device;
};

// Builds <root>/net with the interfaces and returns it.
fs::path fake_net(const fs::path& root, const std::vector<FakeIface>& ifaces) {
  // Each interface directory gets address, addr_assign_type and type files, each ending in a
  // newline. The device symlink into root/devices is made only when device is set.
  const fs::path net = root / "net";
  fs::create_directories(net);
  for (const auto& i : ifaces) {
    fs::create_directories(net / i.name);
    write_file_atomic(net / i.name / "address", i.address + "\n");
    write_file_atomic(net / i.name / "addr_assign_type", i.assign_type + "\n");
    write_file_atomic(net / i.name / "type", i.name == "lo" ? "772\n" : "1\n");
    if (i.device) {
      const fs::path device = root / "devices" / i.device;
      fs::create_directories(device);
      fs::create_directory_symlink(device, net / i.name / "device");
    }
  }
  return net;
}

// With no machine-id file, a device-backed interface beats a virtual one. Loopback, all-zero
// addresses and addr_assign_type 1 are skipped, ties go to the first name in sorted order, and the
// address is returned as a 48-bit number: 02:fc:00:00:00:01 gives 0x02fc00000001. With a
// machine-id file, the expect field is not used.
TEST(MachineId, HardwareAddressIsChosenDeterministically) {
  struct Case {
    const char* name;
    std::vector<FakeIface> ifaces;
    std::string machine_id;
    uint64_t expect;
  };
  const Case cases[] = {
      {"device-backed beats a virtual bridge that sorts first",
       {{"docker0", "02:42:ac:11:00:02", "3", nullptr},
        {"eth0", "02:fc:00:00:00:01", "0", "pci0000:00/card"}},
       "",
       0x02fc00000001},
      {"loopback, zero and random addresses are skipped",
       {{"lo", "00:00:00:00:00:00", "0", nullptr},
        {"ifb0", "ae:ff:a4:3c:d2:35", "1", nullptr},
        {"veth1", "00:00:00:00:00:00", "0", nullptr},
        {"wg0", "0a:00:00:00:00:07", "3", nullptr}},
       "",
       0x0a0000000007},
      {"ties go to the first name",
       {{"enp3s0", "00:00:00:00:00:03", "0", "pci0000:00/card"},
        {"enp1s0", "00:00:00:00:00:01", "0", "pci0000:00/card"}},
       "",
       1},
      {"no interface: machine-id hash with the multicast bit", {}, "abc", 0},
      {"nothing at all", {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path net = fake_net(tmp.path(), c.ifaces);
    fs::path mid = tmp.path() / "machine-id";
    if (!c.machine_id.empty()) write_file_atomic(mid, c.machine_id + "\n");
    uint64_t got = select_hardware_address(net, mid);
    if (!c.machine_id.empty()) {
      // The first 12 hex digits of the id's SHA-256, with bit 40 set, the multicast bit named in
      // the case.
      uint64_t want =
          std::stoull(sha256_hex(c.machine_id).substr(0, 12), nullptr, 16) | (uint64_t{1} << 40);
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
}

// The part of get_machine_id after the first dash is USERNAME if set, else USER, else a fixed
// fallback, and repeated calls agree. Only variables that were set before the test are restored;
// the others stay unset.
TEST(MachineId, UserComesFromUsernameThenUser) {
  const char* old_username = std::getenv("USERNAME");
  const char* old_user = std::getenv("USER");
  std::string saved_username = old_username ? old_username : "";
  std::string saved_user = old_user ? old_user : "";

  // Takes everything after the first dash of the machine id.
  auto suffix = [] {
    std::string id = get_machine_id();
    return id.substr(id.find('-') + 1);
  };
  ::setenv("USERNAME", "winuser", 1);
  ::setenv("USER", "alice", 1);
  EXPECT_EQ(suffix(), "winuser");
  ::unsetenv("USERNAME");
  EXPECT_EQ(suffix(), "alice");
  ::unsetenv("USER");
  EXPECT_EQ(suffix(), "korvane");
  EXPECT_EQ(get_machine_id(), get_machine_id());

  if (old_username) ::setenv("USERNAME", saved_username.c_str(), 1);
  if (old_user) ::setenv("USER", saved_user.c_str(), 1);
}

// Keys are first stored under one identifier. A run whose previous identifier matches rewraps them
// under its current one; a later run then needs only the current one; a run where neither
// identifier matches reads nothing and is not ready.
TEST(MachineId, KeysWrappedUnderThePreviousIdentifierAreRewrapped) {
  TempDir tmp;
  std::string blob_a, ref_a, blob_b, ref_b;
  {
    Process old_version(tmp.path());
    old_version.engine->ext<MasterKeys>().set_machine_ids_for_testing("111-alice", "111-alice");
    Project& p = old_version.default_project();
    old_version.ready(p);
    ref_a = store_payload(p, "first", &blob_a);
    ref_b = store_payload(p, "second", &blob_b);
  }
  struct Run {
    const char* current;
    const char* previous;
    bool readable;
  } runs[] = {
      {"222-alice", "111-alice", true},   // the identifier changed: re-wrapped on first open
      {"222-alice", "333-alice", true},   // the new wrapping holds without the old one
      {"444-alice", "555-alice", false},  // another machine reads nothing
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.current);
    Process proc(tmp.path());
    proc.engine->ext<MasterKeys>().set_machine_ids_for_testing(run.current, run.previous);
    Project& p = proc.default_project();
    auto& eng = proc.ready(p);
    EXPECT_EQ(eng.read_payload(blob_a, ref_a), run.readable ? "first" : KEY_DESTROYED_PLACEHOLDER);
    EXPECT_EQ(eng.read_payload(blob_b, ref_b), run.readable ? "second" : KEY_DESTROYED_PLACEHOLDER);
    EXPECT_EQ(eng.is_ready(), run.readable);
  }
}

// select_stable_node takes the first non-empty machine-id file in the list, hashed as above, over
// any interface. Without one, it uses a built-in card's address and leaves out USB-attached cards,
// addr_assign_type 1 and 3, and interfaces without a device link.
TEST(MachineId, StableNodeDoesNotFollowTheNetwork) {
  struct Case {
    const char* name;
    std::vector<std::string> machine_ids;  // contents of the machine id files, in order
    std::vector<FakeIface> ifaces;
    uint64_t expect;  // with no machine id
  };
  const std::vector<FakeIface> builtin = {
      {"enp2s0", "00:11:22:33:44:55", "0", "pci0000:00/0000:02:00.0"}};
  const Case cases[] = {
      {"machine id wins over any card", {"abc"}, builtin, 0},
      {"machine id wins when a USB adapter is plugged in",
       {"abc"},
       {builtin[0], {"eth0", "00:00:00:00:00:01", "0", "pci0000:00/usb1/1-1/1-1:1.0"}},
       0},
      {"an empty first file falls to the second", {"", "abc"}, {}, 0},
      {"no machine id: the built-in card's permanent address", {}, builtin, 0x001122334455},
      {"no machine id: USB, random, set and virtual addresses are left out",
       {},
       {builtin[0],
        {"eth0", "00:00:00:00:00:01", "0", "pci0000:00/usb1/1-1/1-1:1.0"},
        {"aaa0", "00:00:00:00:00:02", "1", "pci0000:00/0000:03:00.0"},
        {"aaa1", "00:00:00:00:00:03", "3", "pci0000:00/0000:04:00.0"},
        {"abr0", "00:00:00:00:00:04", "0", nullptr}},
       0x001122334455},
      {"nothing at all", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path net = fake_net(tmp.path(), c.ifaces);
    std::vector<fs::path> files;
    for (size_t k = 0; k < c.machine_ids.size(); ++k) {
      files.push_back(tmp.path() / ("machine-id-" + std::to_string(k)));
      write_file_atomic(files.back(), c.machine_ids[k] + "\n");
    }
    // A path that does not exist ends every list, so a missing file must be passed over, not
    // treated as an error.
    files.push_back(tmp.path() / "missing-machine-id");
    const uint64_t got = select_stable_node(files, net);
    if (!c.machine_ids.empty()) {
      // Every case with ids holds "abc" as its first non-empty file, so all of them expect the
      // same hash.
      EXPECT_EQ(got,
                std::stoull(sha256_hex("abc").substr(0, 12), nullptr, 16) | (uint64_t{1} << 40));
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
}

}  // namespace
}  // namespace korvane
