/*
 * Tests the self-updater against a fake HTTPS update server: a signed manifest for the current
 * platform names a zip and its digest. An accepted package has its programs swapped into the
 * install's bin folder, with each previous program kept as a .old file. The fixture builds an
 * install prefix with old programs and a marker, and a test engine whose settings point at the
 * server, its CA file and a test signing key. offer() signs and serves a manifest, which may be
 * edited after signing, and cycle() runs one update cycle to completion. Refused or failed cycles
 * are checked with expect_unchanged(). Later tests cover the scheduler's restart after an update,
 * version parsing, signature checks and package extraction.
 */
#include "update/self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/http_client.h"
#include "base/ids.h"
#include "crypto/master_keys.h"
#include "daemon/scheduler.h"
#include "support/fake_file_system.h"
#include "support/fast_keys.h"
#include "support/log_capture.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "unit/update/update_fixtures.h"
#include "update/update_package.h"

namespace korvane::update {
namespace {

namespace fs = std::filesystem;
using korvane::testing::FakeUpdateServer;
using korvane::testing::LogCapture;
using korvane::testing::make_zip;
using korvane::testing::run_sync;
using korvane::testing::TempDir;
using korvane::testing::TestEngine;
using korvane::testing::TestSigningKey;
using korvane::testing::ZipEntry;

// This is the check path for version 0.5.0 on linux x64, matching options(); the tests expect it
// as the first request of every cycle.
constexpr const char* CHECK_PATH = "/updates/daemon/linux/x64/0.5.0";

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders, writes the bytes, then sets the mode; the default of 0755 makes the
// files executable.
void spit(const fs::path& p, const std::string& s, fs::perms perms = fs::perms(0755)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
  fs::permissions(p, perms);
}

// Two programs with mode 0100755 (a regular file with rwxr-xr-x) and a 0100644 README, all under
// one top folder.
std::vector<ZipEntry> good_entries() {
  return {{"korvane/korvane-daemon", "new daemon", 0100755},
          {"korvane/korvane-mcp", "new mcp", 0100755},
          {"korvane/README", "notes", 0100644}};
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  // key is declared before te, so it already exists when settings() reads its public key; scratch
  // comes before server for the same reason.
  SelfUpdateTest() : te(settings(key.public_key_base64())) {
    te.engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
    spit(bin() / "korvane-daemon", "old daemon");
    spit(bin() / "korvane-mcp", "old mcp");
    // The marker sits in the prefix, holding the two program names, and is not executable.
    spit(prefix() / INSTALL_MARKER, "korvane-daemon\nkorvane-mcp\n", fs::perms(0644));
  }

  Settings settings(const std::string& public_key) {
    Settings s = korvane::testing::test_settings();
    s.update_base_url = server.base_url();
    s.update_ca_file = server.ca_file().string();
    s.update_public_key = public_key;
    return s;
  }

  fs::path prefix() const { return te.tmp.path() / "prefix"; }
  fs::path bin() const { return prefix() / "bin"; }

  // installed is set to true because BuildTreeIsNeverUpdated shows that false stops the cycle
  // before any download.
  UpdateOptions options() const {
    UpdateOptions o;
    o.current_version = "0.5.0";
    o.platform = "linux";
    o.arch = "x64";
    o.install_dir = bin();
    o.installed = true;
    return o;
  }

  // Serves a manifest for `version` offering `package`; `edit` may change the manifest
  // after signing (or sign something else).
  void offer(const std::string& version, const std::string& package,
             std::function<void(nlohmann::json&)> edit = {}) {
    UpdateManifest m;
    m.version = version;
    m.url = server.base_url() + "/pkg.zip";
    m.sha256 = sha256_hex(package);
    // The signature covers signed_text of the manifest fields together with platform and
    // architecture. It is made before edit runs, so an edit that changes a signed field leaves a
    // signature that no longer matches unless the edit signs again.
    nlohmann::json j = {{"version", m.version}, {"url", m.url}, {"sha256", m.sha256},
                        {"signature", key.sign_base64(signed_text(m, "linux", "x64"))}};
    if (edit) edit(j);
    // Both routes are replaced on each offer, so a loop of cases can reuse one server.
    server.route(CHECK_PATH, 200, j.dump());
    server.route("/pkg.zip", 200, package);
  }

  bool cycle() {
    // A fresh SelfUpdater is built for each cycle, so between cycles only the files and the
    // server's request log carry over.
    SelfUpdater updater(*te.engine, options());
    return run_sync(te.io, updater.run_self_update_cycle());
  }

  // The install as it was before any update, and nothing left behind.
  void expect_unchanged() {
    EXPECT_EQ(slurp(bin() / "korvane-daemon"), "old daemon");
    EXPECT_EQ(slurp(bin() / "korvane-mcp"), "old mcp");
    // Besides the unchanged contents, no daemon .old copy, no temporary .update file and no
    // staging folder under the prefix may remain.
    EXPECT_FALSE(fs::exists(bin() / "korvane-daemon.old"));
    EXPECT_FALSE(fs::exists(bin() / ".korvane-daemon.update"));
    EXPECT_FALSE(fs::exists(bin() / ".korvane-mcp.update"));
    EXPECT_FALSE(fs::exists(prefix() / STAGING_DIR_NAME));
  }

  TempDir scratch;
  FakeUpdateServer server{scratch.path()};
  TestSigningKey key;
  TestEngine te;
};

TEST_F(SelfUpdateTest, SignedNewerPackageIsSwappedInKeepingThePreviousAndTheExecuteBit) {
  // Captures the updater's log so that failures print it and messages can be counted.
  LogCapture log("korvane_daemon.updater");
  offer("0.6.0", make_zip(scratch.path(), good_entries()));
  ASSERT_TRUE(cycle()) << log.text();

  EXPECT_EQ(slurp(bin() / "korvane-daemon"), "new daemon");
  EXPECT_EQ(slurp(bin() / "korvane-mcp"), "new mcp");
  EXPECT_EQ(slurp(bin() / "korvane-daemon.old"), "old daemon");
  EXPECT_EQ(slurp(bin() / "korvane-mcp.old"), "old mcp");
  EXPECT_FALSE(fs::exists(bin() / "README"));  // only programs are installed
  const auto perms = fs::status(bin() / "korvane-daemon").permissions();
  // The swapped-in daemon keeps its owner execute bit.
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(prefix() / STAGING_DIR_NAME));
  EXPECT_FALSE(fs::exists(bin() / ".korvane-daemon.update"));
  // Exactly one check and one package download.
  EXPECT_THAT(server.requested(), ::testing::ElementsAre(CHECK_PATH, "/pkg.zip"));
  EXPECT_EQ(log.count("Update available: 0.6.0 (current: 0.5.0)"), 1);
  EXPECT_EQ(log.count("Update applied successfully"), 1);
}

TEST_F(SelfUpdateTest, UpperCaseDigestAndDeeperFolderAreAccepted) {
  // The zip holds only the daemon, two folders deep.
  offer("0.5.1", make_zip(scratch.path(), {{"a/b/korvane-daemon", "new daemon", 0100755}}),
        [&](nlohmann::json& j) {
          std::string d = j["sha256"];
          // The digest is upper-cased after signing, and the cycle still succeeds.
          for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          // The signature covers the lower-case digest, so the letter case does not matter.
          j["sha256"] = d;
        });
  ASSERT_TRUE(cycle());
  EXPECT_EQ(slurp(bin() / "korvane-daemon"), "new daemon");
  EXPECT_EQ(slurp(bin() / "korvane-mcp"), "old mcp");  // a package may carry the daemon alone
}

TEST_F(SelfUpdateTest, RefusedOffersChangeNothing) {
  const std::string good = make_zip(scratch.path(), good_entries());
  struct Case {
    std::string name;
    std::string version;
    std::string package;
    std::function<void(nlohmann::json&)> edit;
    std::string logged;
    // Whether the case gets as far as fetching the package; refusals based on the manifest alone
    // stop after the check request.
    bool downloads;
  };
  // A plain-http package address, which must be refused before any download.
  const std::string http_url = "http://127.0.0.1:1/pkg.zip";
  std::vector<Case> cases = {
      {"bad signature", "0.6.0", good,
       [&](nlohmann::json& j) {
         // A valid signature over a different manifest, so it does not verify this one.
         UpdateManifest other{"0.6.0", "", std::string(64, '0'), ""};
         j["signature"] = key.sign_base64(signed_text(other, "linux", "x64"));
       },
       "signature does not verify", false},
      {"signed by another key", "0.6.0", good,
       [&](nlohmann::json& j) {
         TestSigningKey stranger;
         // Signs the served manifest with a fresh key that the settings do not trust.
         UpdateManifest m = UpdateManifest::from_json(j);
         j["signature"] = stranger.sign_base64(signed_text(m, "linux", "x64"));
       },
       "signature does not verify", false},
      {"no signature", "0.6.0", good, [](nlohmann::json& j) { j.erase("signature"); },
       "signature does not verify", false},
      {"version changed after signing", "0.6.0", good,
       [](nlohmann::json& j) { j["version"] = "0.7.0"; }, "signature does not verify", false},
      {"older version", "0.4.9", good, {}, "is not a version newer than 0.5.0", false},
      {"same version", "0.5.0", good, {}, "is not a version newer than 0.5.0", false},
      {"version naming a path", "0.6.0/../../x", good, {}, "is not a version newer", false},
      {"http url", "0.6.0", good, [&](nlohmann::json& j) { j["url"] = http_url; },
       "Update url is not https", false},
      {"missing digest", "0.6.0", good, [](nlohmann::json& j) { j.erase("sha256"); },
       "missing sha256", false},
      {"digest of other bytes", "0.6.0", good,
       [&](nlohmann::json& j) {
         // The manifest is validly signed but carries the digest of other bytes. Only hashing the
         // downloaded package shows the mismatch, so this case downloads.
         UpdateManifest m{"0.6.0", j["url"].get<std::string>(), sha256_hex("other"), ""};
         j["sha256"] = m.sha256;
         j["signature"] = key.sign_base64(signed_text(m, "linux", "x64"));
       },
       "Update checksum mismatch", true},
      {"link entry", "0.6.0",
       make_zip(scratch.path(), {{"korvane/korvane-daemon", "new daemon", 0100755},
                                 {"korvane/korvane-mcp", "/etc/passwd", 0120777}}),
       {}, "symbolic link", true},
      {"parent entry", "0.6.0",
       make_zip(scratch.path(), {{"korvane/korvane-daemon", "new daemon", 0100755},
                                 {"../../escape", "x", 0100644}}),
       {}, "path leaves the package", true},
      {"absolute entry", "0.6.0",
       make_zip(scratch.path(), {{"korvane-daemon", "new daemon", 0100755},
                                 {"/tmp/escape", "x", 0100644}}),
       {}, "absolute path", true},
      {"program not executable", "0.6.0",
       make_zip(scratch.path(), {{"korvane-daemon", "new daemon", 0100644}}), {},
       "is not executable", true},
      {"no program", "0.6.0", make_zip(scratch.path(), {{"other", "x", 0100755}}), {},
       "did not contain korvane-daemon", true},
      {"not a zip", "0.6.0", "not a zip archive", {}, "Failed to extract update", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("korvane_daemon.updater");
    const size_t before = server.requested().size();
    // offer replaces both routes, so each case sees only its own manifest and package.
    offer(c.version, c.package, c.edit);
    EXPECT_FALSE(cycle());
    expect_unchanged();
    EXPECT_EQ(log.count(c.logged), 1) << log.text();
    const auto asked = server.requested();
    // One request for the check, plus one for the package when the case downloads.
    EXPECT_EQ(asked.size() - before, c.downloads ? 2u : 1u);
    // No entry was written out as prefix/escape.
    EXPECT_FALSE(fs::exists(prefix() / "escape"));
  }
}

TEST_F(SelfUpdateTest, FailedCopyOrRenameLeavesTheOldInstallRunning) {
  RealFileSystem real;
  // The failing file system wraps the real one and fails only the operation and path named through
  // fail(). The engine owns it, while files keeps a pointer to set and clear failures.
  auto owned = std::make_unique<korvane::testing::FailingFileSystem>(real);
  auto* files = owned.get();
  te.engine->set_service<FileSystem>(std::move(owned));
  offer("0.6.0", make_zip(scratch.path(), good_entries()));

  // The second program's copy fails after the first one was staged.
  files->fail("copy_file", ".korvane-mcp.update");
  EXPECT_FALSE(cycle());
  // The daemon was staged, but the install stays as it was, with nothing left over.
  expect_unchanged();

  // The second swap fails after the first program was swapped: it is put back.
  files->clear();
  files->fail("rename", ".korvane-mcp.update");
  EXPECT_FALSE(cycle());
  // The daemon swap that had already happened has been rolled back.
  EXPECT_EQ(slurp(bin() / "korvane-daemon"), "old daemon");
  EXPECT_EQ(slurp(bin() / "korvane-mcp"), "old mcp");
  EXPECT_FALSE(fs::exists(bin() / ".korvane-mcp.update"));
  EXPECT_FALSE(fs::exists(prefix() / STAGING_DIR_NAME));

  files->clear();
  EXPECT_TRUE(cycle());  // the next day's cycle applies it
  EXPECT_EQ(slurp(bin() / "korvane-daemon"), "new daemon");
}

TEST_F(SelfUpdateTest, StaleStagingFolderIsReplacedByAFreshPrivateOne) {
  const fs::path staging = prefix() / STAGING_DIR_NAME;
  // A staging tree is planted beforehand with a world-writable folder; the cycle must still
  // install the offered daemon rather than the planted one.
  spit(staging / "tree" / "korvane-daemon", "planted", fs::perms(0755));
  fs::permissions(staging, fs::perms(0777));
  offer("0.6.0", make_zip(scratch.path(), {{"x/korvane-daemon", "new daemon", 0100755}}));
  ASSERT_TRUE(cycle());
  EXPECT_EQ(slurp(bin() / "korvane-daemon"), "new daemon");
  // The staging folder is removed after a successful install.
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(SelfUpdateTest, OffWithoutAKeyAndLoggedOnce) {
  // An empty public key turns self-update off. Two cycles log this only once and never contact the
  // server.
  TestEngine keyless(settings(""));
  keyless.engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
  LogCapture log("korvane_daemon.updater");
  SelfUpdater updater(*keyless.engine, options());
  EXPECT_FALSE(run_sync(keyless.io, updater.run_self_update_cycle()));
  EXPECT_FALSE(run_sync(keyless.io, updater.run_self_update_cycle()));
  EXPECT_EQ(log.count("Self-update is off"), 1);
  EXPECT_TRUE(server.requested().empty());

  // The updater rejects this key string, and the log names the 32-byte base64 requirement.
  TestEngine bad_key(settings("bm90IGEga2V5"));
  SelfUpdater other(*bad_key.engine, options());
  EXPECT_FALSE(run_sync(bad_key.io, other.run_self_update_cycle()));
  EXPECT_EQ(log.count("not 32 bytes of base64"), 1);
}

TEST_F(SelfUpdateTest, CheckAnswersThatOfferNothing) {
  struct Case {
    int status;
    std::string body;
  };
  // A 204, a 500, a non-JSON body and a 202 with an empty object each end the cycle with false and
  // change nothing.
  for (const auto& c : std::vector<Case>{{204, ""}, {500, "oops"}, {200, "not json"}, {202, "{}"}}) {
    SCOPED_TRACE(c.status);
    server.route(CHECK_PATH, c.status, c.body);
    EXPECT_FALSE(cycle());
    expect_unchanged();
  }
  // An answer without a version fails the cycle (the scheduler logs it).
  server.route(CHECK_PATH, 200, R"({"url": "https://x/y.zip"})");
  SelfUpdater updater(*te.engine, options());
  // Unlike those answers, a 200 without a version throws UpdateError out of the cycle.
  EXPECT_THROW(run_sync(te.io, updater.run_self_update_cycle()), UpdateError);

  // A plain-http update server is never asked.
  const size_t before = server.requested().size();
  // A separate engine whose base URL is plain http; its cycle returns false and the fake server's
  // request count does not change.
  TestEngine http_base([&] {
    Settings t = settings(key.public_key_base64());
    t.update_base_url = "http://127.0.0.1:1";
    return t;
  }());
  http_base.engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
  SelfUpdater plain_updater(*http_base.engine, options());
  EXPECT_FALSE(run_sync(http_base.io, plain_updater.run_self_update_cycle()));
  EXPECT_EQ(server.requested().size(), before);
}

TEST_F(SelfUpdateTest, BuildTreeIsNeverUpdated) {
  offer("0.6.0", make_zip(scratch.path(), good_entries()));
  UpdateOptions o = options();
  // Marks a build tree: the check still happens, but nothing is downloaded or changed.
  o.installed = false;
  SelfUpdater updater(*te.engine, o);
  EXPECT_FALSE(run_sync(te.io, updater.run_self_update_cycle()));
  expect_unchanged();
  EXPECT_THAT(server.requested(), ::testing::ElementsAre(CHECK_PATH));  // nothing downloaded
}

TEST_F(SelfUpdateTest, SchedulerRestartsTheDaemonFiveSecondsAfterAnAppliedUpdate) {
  testing::use_fast_key_derivation(*te.engine);
  // The default project gives the standard jobs a project to work on.
  te.default_project();
  offer("0.6.0", make_zip(scratch.path(), good_entries()));
  AsyncMutex lock;
  daemon::Scheduler s(*te.engine, lock);
  s.add_standard_jobs();
  s.set_update_options(options());
  int restarts = 0;
  s.set_restart_action([&] { ++restarts; });
  std::vector<double> sleeps;
  // The fake sleep records each requested delay. It returns true twice and then false, which ends
  // run after three sleeps: the warm-up, the restart delay after the applied update, and one tick
  // pause.
  daemon::Scheduler::Sleep sleep = [&](double seconds) -> boost::asio::awaitable<bool> {
    sleeps.push_back(seconds);
    co_return sleeps.size() < 3;
  };
  run_sync(te.io, s.run(sleep));
  EXPECT_THAT(sleeps, ::testing::ElementsAre(daemon::WARMUP_DELAY, daemon::RESTART_DELAY,
                                             daemon::TICK_PAUSE));
  // The restart action runs once, after the restart delay.
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(s.last_finish("self_update"));
  EXPECT_EQ(slurp(bin() / "korvane-daemon"), "new daemon");
}

TEST(UpdateManifestTest, WordsVersionsAndSignatures) {
  // Platform and architecture names are normalised, and an unknown name such as riscv64 passes
  // through as given.
  EXPECT_EQ(platform_word("Linux"), "linux");
  EXPECT_EQ(platform_word("win32"), "windows");
  EXPECT_EQ(platform_word("Darwin"), "macos");
  EXPECT_EQ(architecture_word("x86_64"), "x64");
  EXPECT_EQ(architecture_word("AMD64"), "x64");
  EXPECT_EQ(architecture_word("aarch64"), "arm64");
  EXPECT_EQ(architecture_word("riscv64"), "riscv64");

  struct V {
    const char* a;
    const char* b;
    int order;
  };
  // compare_versions returns 1, 0 or -1. Parts compare as numbers, so 0.5.10 > 0.5.9, and missing
  // trailing parts count as zero, so 1.2 equals 1.2.0.
  for (const auto& v : std::vector<V>{{"0.6.0", "0.5.0", 1}, {"0.5.10", "0.5.9", 1},
                                      {"1.2", "1.2.0", 0}, {"1.0.0", "1.0.0.1", -1}}) {
    EXPECT_EQ(compare_versions(*parse_version(v.a), *parse_version(v.b)), v.order) << v.a;
  }
  // Rejected strings: empty or misplaced dots, a prefix or suffix, five parts, a sign, a ten-digit
  // part, a slash and a trailing newline.
  for (const char* bad : {"", "1.", ".1", "1..2", "v1.0", "1.0-beta", "1.2.3.4.5", "-1",
                          "1234567890", "1/2", "1.0\n"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }

  TestSigningKey key;
  const std::string pub = *decode_public_key(key.public_key_base64());
  // The digest has upper-case letters, and the signed text also binds the platform and
  // architecture.
  UpdateManifest m{"0.6.0", "https://x/p.zip", "AB" + std::string(62, 'c'), ""};
  const std::string sig = key.sign_base64(signed_text(m, "linux", "x64"));
  EXPECT_TRUE(verify_signature(pub, signed_text(m, "linux", "x64"), sig));
  // A different architecture, a truncated signature and text that is not base64 all fail to
  // verify.
  EXPECT_FALSE(verify_signature(pub, signed_text(m, "linux", "arm64"), sig));
  EXPECT_FALSE(verify_signature(pub, signed_text(m, "linux", "x64"), sig.substr(4)));
  EXPECT_FALSE(verify_signature(pub, signed_text(m, "linux", "x64"), "!!!!"));
  // A 31-byte key is refused.
  EXPECT_FALSE(decode_public_key(base64_encode(std::string(31, 'k'))));
  EXPECT_EQ(*base64_decode(base64_encode("ab")), "ab");
}

TEST(UpdatePackageTest, HostileNamesAndSpecialFilesAreRefusedInsideTheFolder) {
  TempDir tmp;
  struct Case {
    std::vector<ZipEntry> entries;
    std::string why;
  };
  // Each case expects an UpdateError whose message contains why: a backslash, "." or empty path
  // parts, a climb out through a folder, a device file or a symbolic link.
  const std::vector<Case> cases = {
      {{{"a\\..\\b", "x"}}, "backslash"},
      {{{"a/./b", "x"}}, "path leaves"},
      {{{"a//b", "x"}}, "path leaves"},
      {{{"a/", "", 040755}, {"a/../../b", "x"}}, "path leaves"},
      {{{"dev", "", 020644}}, "special file"},
      {{{"link", "target", 0120777}}, "symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case extracts into its own d<n>/tree, so a file escaping by one level would land as
    // d<n>/b, which is checked below.
    const fs::path dest = tmp.path() / ("d" + std::to_string(n++)) / "tree";
    fs::create_directories(dest);
    const fs::path zip = tmp.path() / "p.zip";
    std::ofstream(zip, std::ios::binary) << make_zip(tmp.path(), c.entries);
    try {
      extract_package(zip, dest);
      // Reached only if extraction accepted the archive.
      ADD_FAILURE() << "accepted " << c.entries.back().name;
    } catch (const UpdateError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.why));
    }
    EXPECT_FALSE(fs::exists(dest.parent_path() / "b"));
  }

  // A sound tree keeps its execute bits (whatever the umask) and nests folders.
  const fs::path dest = tmp.path() / "ok";
  fs::create_directories(dest);
  std::ofstream(tmp.path() / "p.zip", std::ios::binary)
      << make_zip(tmp.path(), {{"x/bin/tool", "t", 0100755}, {"x/doc", "d", 0100600}});
  // A restrictive umask of 077 during extraction shows where the modes come from: the 0755 entry
  // stays 0755, and the 0600 entry comes out as 0644.
  const mode_t old_mask = ::umask(077);
  extract_package(tmp.path() / "p.zip", dest);
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dest / "x/bin/tool").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dest / "x/doc").permissions(), fs::perms(0644));
  // find_in_tree searches nested folders by file name and returns nothing when there is no match.
  EXPECT_EQ(*find_in_tree(dest, "tool"), dest / "x/bin/tool");
  EXPECT_FALSE(find_in_tree(dest, "none"));

  PackageLimits tight;
  // A total limit of one byte makes the same sound package fail to extract.
  tight.max_total_bytes = 1;
  fs::create_directories(tmp.path() / "ok2");
  EXPECT_THROW(extract_package(tmp.path() / "p.zip", tmp.path() / "ok2", tight), UpdateError);
}

}  // namespace
}  // namespace korvane::update
