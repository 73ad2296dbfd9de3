/*
 * Drives the maintenance tool handlers (annihilate, backup and enterprise) directly against a
 * ToolTest engine whose project holds one episodic memory. Each handler is a coroutine taking the
 * engine, the project and the arguments. run takes it to completion on the test io context, and
 * call_text or call turn the ToolResult into its text or into parsed Json. Tests compare exact
 * answers and check what changed on disk, including that refused or failed calls leave existing
 * files and data as they were.
 */
#include "tools/maintenance_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file_system.h"
#include "base/fs.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "ledger/ledger.h"
#include "maintenance/backup.h"
#include "memory/episodic_store.h"
#include "support/fake_file_system.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/tool_test.h"

namespace korvane {
namespace {

using testing::run_sync;

// The handlers run directly: some cases give arguments the call path would refuse.
class MaintenanceToolsTest : public testing::ToolTest {
 protected:
  // The order matters: the global database first, then the project made ready, then one stored
  // memory. memories() therefore starts at 1, and annihilate has exactly one row to destroy.
  MaintenanceToolsTest() {
    init_global_database(*te_.engine);
    run_sync(te_.io, ensure_ready(*project_));
    run_sync(te_.io,
             episodic::store(*project_, EpisodicMemory(testing::fresh_stamp(), "local", "local",
                                                       "we ship on fridays", "current")));
  }

  using Handler = boost::asio::awaitable<ToolResult> (*)(Engine&, Project&, const Json&);
  ToolResult run(Handler handler, const Json& args) {
    return run_sync(te_.io, handler(*te_.engine, *project_, args));
  }
  std::string call_text(Handler handler, const Json& args) {
    return testing::tool_text(run(handler, args));
  }
  Json call(Handler handler, const Json& args) { return testing::tool_answer(run(handler, args)); }
  int64_t memories() { return *project_->db().query_int("SELECT COUNT(*) FROM episodic_memories"); }
};

// confirm must be the JSON boolean true. A missing value, false, the string "true" and the integer
// 1 all get the same refusal, and the memory is still there afterwards.
TEST_F(MaintenanceToolsTest, AnnihilateNeedsJsonTrue) {
  const Json refused[] = {Json::object(),
                          {{"scope", "project"}, {"confirm", false}},
                          {{"scope", "project"}, {"confirm", "false"}},
                          {{"scope", "project"}, {"confirm", "true"}},
                          {{"scope", "project"}, {"confirm", 1}}};
  for (const Json& args : refused) {
    EXPECT_EQ(call_text(handle_annihilate, args),
              R"({"error": "Annihilation requires confirm=true. This action is IRREVERSIBLE."})")
        << args.dump();
  }
  EXPECT_EQ(memories(), 1);

  Json done = call(handle_annihilate, {{"scope", "project"}, {"confirm", true}});
  EXPECT_EQ(done["status"], "completed");
  // The one episodic row is destroyed with 3 overwrite passes. The annihilate receipt can still be
  // read afterwards.
  EXPECT_EQ(done["phases"]["2_data_overwrite"]["episodic_destroyed"], 1);
  EXPECT_EQ(done["phases"]["2_data_overwrite"]["overwrite_passes"], 3);
  EXPECT_EQ(done["message"], "VORTAN cryptographic annihilation complete. All data is irrecoverable.");
  EXPECT_EQ(memories(), 0);
  EXPECT_EQ(get_receipt(*project_, done["receipt_id"].get<std::string>())->receipt_type,
            "annihilate");
}

TEST_F(MaintenanceToolsTest, BackupActions) {
  // With no backups, the list is empty with count 0. An unknown action is answered with an error,
  // not a default.
  Json empty = call(handle_backup, {{"action", "list"}});
  EXPECT_EQ(empty, Json({{"backups", Json::array()}, {"count", 0}}));
  EXPECT_EQ(call(handle_backup, {{"action", "purge"}}), Json({{"error", "Unknown action: purge"}}));

  Json made = call(handle_backup, {{"action", "create"}});
  ASSERT_EQ(made["status"], "success") << made.dump();
  Json listed = call(handle_backup, Json::object());  // list is the default
  ASSERT_EQ(listed["count"], 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : listed["backups"][0].items()) keys.push_back(k);
  // Each listed backup has exactly these keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "timestamp", "original_size_kb",
                                            "encrypted_size_kb", "exists", "needs_passphrase"}));
  // A restore by file name succeeds, and its message is the fixed RESTORE_MESSAGE.
  Json restored = call(handle_backup, {{"action", "restore"},
                                       {"filename", listed["backups"][0]["filename"]}});
  EXPECT_EQ(restored["status"], "success") << restored.dump();
  // The switch is immediate: nothing asks for a restart.
  EXPECT_EQ(restored["message"], RESTORE_MESSAGE);
  EXPECT_EQ(restored["message"].get<std::string>().find("Restart"), std::string::npos);

  // The list names each backup by its real file name and says which need a passphrase.
  Json locked = call(handle_backup, {{"action", "create"}, {"passphrase", "open sesame"}});
  ASSERT_EQ(locked["status"], "success") << locked.dump();
  std::filesystem::path locked_bak = locked["backup_path"].get<std::string>();
  std::filesystem::path locked_meta =
      locked_bak.parent_path() / (locked_bak.filename().string().substr(0, 15) + ".meta.json");
  Json meta = Json::parse(*read_file(locked_meta));
  // The meta file is edited to name another file. The list still shows the real file name.
  meta["filename"] = "somewhere-else.korvane.bak";
  write_file_atomic(locked_meta, meta.dump());
  Json both = call(handle_backup, {{"action", "list"}});
  ASSERT_EQ(both["count"], 2);
  // The newer, locked backup is listed first and is marked as needing the passphrase.
  EXPECT_EQ(both["backups"][0]["filename"], locked_bak.filename().string());
  EXPECT_EQ(both["backups"][0]["needs_passphrase"], true);
  EXPECT_EQ(both["backups"][1]["needs_passphrase"], false);
  // Without the passphrase the newest backup that needs none is restored.
  EXPECT_EQ(call(handle_backup, {{"action", "restore"}})["restored_from"],
            listed["backups"][0]["filename"]);
  EXPECT_EQ(
      call(handle_backup, {{"action", "restore"}, {"passphrase", "open sesame"}})["restored_from"],
      locked_bak.filename().string());
  // A file name with a parent-directory step gets "Backup not found".
  EXPECT_EQ(call(handle_backup, {{"action", "restore"}, {"filename", "../x.korvane.bak"}})["error"],
            "Backup not found: ../x.korvane.bak");
}

TEST_F(MaintenanceToolsTest, EnterpriseActions) {
  Json report = call(handle_enterprise, {{"action", "compliance_report"}, {"framework", "gdpr"}});
  EXPECT_EQ(report["report_type"], "compliance");
  // The period defaults to 30 days. A very large days value is passed through unchanged.
  EXPECT_EQ(report["period_days"], 30);
  EXPECT_TRUE(report.contains("gdpr"));
  Json huge = call(handle_enterprise, {{"action", "compliance_report"}, {"days", 1000000000}});
  EXPECT_EQ(huge["period_days"], 1000000000);
  EXPECT_EQ(call(handle_enterprise, {{"action", "compliance_export"}}),
            Json({{"error", "export_path is required for compliance_export"}}));
  // With no action, the error ends in an empty name.
  EXPECT_EQ(call(handle_enterprise, Json::object()), Json({{"error", "Unknown action: "}}));
  EXPECT_EQ(call(handle_enterprise, {{"action", "wipe"}}), Json({{"error", "Unknown action: wipe"}}));
}

TEST_F(MaintenanceToolsTest, EnterpriseTeamActions) {
  // No team named: the team "default".
  Json status = call(handle_enterprise, {{"action", "team_status"}});
  // Without team_id the team is "default". With no semantic rows, push has nothing to share.
  EXPECT_EQ(status["team_id"], "default");
  EXPECT_EQ(status["local_shareable_patterns"], 0);
  EXPECT_EQ(call(handle_enterprise, {{"action", "team_push"}, {"team_id", "core"}}),
            Json({{"status", "nothing_to_share"}, {"patterns_pushed", 0}}));
  // A semantic row with confidence 0.8 and pii_verified_clean 1 gives push one pattern to count.
  // Its status is still "not_sent".
  project_->db().exec(
      "INSERT INTO semantic_memories (id, encrypted_content, encryption_key_ref, "
      "confidence_score, pii_verified_clean) VALUES ('s1', x'00', 'k', 0.8, 1)");
  Json pushed = call(handle_enterprise, {{"action", "team_push"}, {"team_id", "core"}});
  EXPECT_EQ(pushed["status"], "not_sent");
  EXPECT_EQ(pushed["patterns_pushed"], 1);
  // Signed out: nothing is read or merged, and the answer says so.
  Json pulled = call(handle_enterprise, {{"action", "team_pull"}});
  EXPECT_EQ(pulled["status"], "not_pulled");
  EXPECT_EQ(pulled["team_id"], "default");
  EXPECT_EQ(pulled["patterns_received"], 0);
}

// The export writes the report where the agent asked, but never into the home, through a
// link, over something that is not a regular file, or over a file that is not an earlier
// report unless the call says overwrite; a failed write is the answer.
TEST_F(MaintenanceToolsTest, ComplianceExportWritesOnlyWhereItMay) {
  namespace fs = std::filesystem;
  // Two links are set up outside the home: one into the home's projects directory and one to the
  // project database. They test both a path that resolves into the home and a path that is itself
  // a link.
  testing::TempDir out;
  const fs::path home = te_.engine->home();
  fs::create_symlink(home / "projects", out.path() / "into-home");
  fs::create_symlink(project_->db_path(), out.path() / "db-link.json");
  struct Case {
    fs::path path;
    const char* error;
  };
  // Each case expects its own message. Through the into-home link, the path is found to be inside
  // the home. db-link.json is refused as a link even though it also points into the home.
  const Case refused[] = {
      {home / "report.json", "Refused export_path: it lies inside the Korvane home"},
      {project_->db_path(), "Refused export_path: it lies inside the Korvane home"},
      {out.path() / "into-home/report.json", "Refused export_path: it lies inside the Korvane home"},
      {out.path() / "db-link.json", "Refused export_path: it is a symbolic link"},
      {out.path(), "Refused export_path: it is not a regular file"},
      {"relative.json", "Refused export_path: the path must be absolute"},
  };
  // The database size is noted so the test can show nothing was written through the link.
  const auto db_size = fs::file_size(project_->db_path());
  for (const Case& c : refused) {
    EXPECT_EQ(call(handle_enterprise, {{"action", "compliance_export"}, {"export_path", c.path.string()}}),
              Json({{"error", c.error}}))
        << c.path;
  }
  EXPECT_FALSE(fs::exists(home / "report.json"));
  EXPECT_FALSE(fs::exists(home / "projects/report.json"));
  EXPECT_EQ(fs::file_size(project_->db_path()), db_size);

  // What is already at the place: refused when it is not an earlier report (a shell
  // profile, say) unless the call says overwrite: true; an earlier report is replaced.
  const fs::path target = out.path() / "report.json";
  const std::string profile = "export PATH=$HOME/bin:$PATH\n";
  std::ofstream(target) << profile;
  // Only the JSON boolean true counts as overwrite. Null, false, the string "true" and 1 are all
  // refused, and the existing file keeps its text.
  for (const Json& overwrite : {Json(), Json(false), Json("true"), Json(1)}) {
    Json args = {{"action", "compliance_export"}, {"export_path", target.string()}};
    if (!overwrite.is_null()) args["overwrite"] = overwrite;
    EXPECT_EQ(call(handle_enterprise, args),
              Json({{"error",
                     "Refused export_path: it would replace a file that is not an earlier "
                     "report; pass overwrite: true to replace it"}}))
        << overwrite.dump();
  }
  EXPECT_EQ(*RealFileSystem().read_file(target), profile);
  Json forced = call(
      handle_enterprise,
      {{"action", "compliance_export"}, {"export_path", target.string()}, {"overwrite", true}});
  EXPECT_EQ(forced["status"], "exported") << forced.dump();

  // The earlier report is replaced without overwrite, 0600 and whole.
  ::chmod(target.c_str(), 0644);
  // The file is now the earlier report from the forced export, so it is replaced without
  // overwrite, with the new framework and days.
  Json done = call(handle_enterprise, {{"action", "compliance_export"},
                                       {"export_path", target.string()},
                                       {"framework", "hipaa"},
                                       {"days", 7}});
  EXPECT_EQ(done, Json({{"status", "exported"}, {"path", target.string()}, {"framework", "hipaa"},
                        {"days", 7}}));
  Json written;
  ASSERT_TRUE(py_loads(*RealFileSystem().read_file(target), written));
  EXPECT_EQ(written["framework"], "hipaa");
  EXPECT_EQ(written["period_days"], 7);
  EXPECT_EQ(written["hipaa"]["data_integrity"], "Merkle chain integrity: VALID.");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A write that fails answers the failure and leaves the old file.
  const std::string earlier = *RealFileSystem().read_file(target);
  RealFileSystem real;
  auto files = std::make_unique<testing::FailingFileSystem>(real);
  // The FailingFileSystem wraps the real one and is told to fail write_file for report.json.
  // Installing it as the engine's FileSystem service sends the export through it.
  files->fail("write_file", "report.json", 0);
  te_.engine->set_service<FileSystem>(std::move(files));
  Json failed = call(handle_enterprise, {{"action", "compliance_export"}, {"export_path", target.string()}});
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  // rfind with position 0 checks that the error begins with "Export failed: ".
  EXPECT_EQ(failed["error"].get<std::string>().rfind("Export failed: ", 0), 0u);
  EXPECT_EQ(*RealFileSystem().read_file(target), earlier);
}

}  // namespace
}  // namespace korvane
