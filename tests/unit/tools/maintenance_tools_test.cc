#include "tools/maintenance_tools.h"

#include <gtest/gtest.h>

#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::run_sync;

class MaintenanceToolsTest : public ::testing::Test {
 protected:
  MaintenanceToolsTest() {
    t_.engine->ext<MasterKeys>().set_iterations_for_testing(1000);
    project_ = &t_.default_project();
    init_global_database(*t_.engine);
    run_sync(t_.io, ensure_ready(*project_));
    run_sync(t_.io, episodic::store(*project_, EpisodicMemory("local", "local",
                                                              "we ship on fridays", "current")));
  }

  using Handler = boost::asio::awaitable<ToolResult> (*)(Engine&, Project&, const Json&);
  std::string call_text(Handler handler, const Json& args) {
    return run_sync(t_.io, handler(*t_.engine, *project_, args)).at(0)["text"].get<std::string>();
  }
  Json call(Handler handler, const Json& args) {
    Json out;
    EXPECT_TRUE(py_loads(call_text(handler, args), out));
    return out;
  }
  int64_t memories() {
    return *project_->db().query_int("SELECT COUNT(*) FROM episodic_memories");
  }

  testing::TestEngine t_;
  Project* project_;
};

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
  EXPECT_EQ(done["phases"]["2_data_overwrite"]["episodic_destroyed"], 1);
  EXPECT_EQ(done["phases"]["2_data_overwrite"]["overwrite_passes"], 3);
  EXPECT_EQ(done["message"], "VORTAN cryptographic annihilation complete. All data is irrecoverable.");
  EXPECT_EQ(memories(), 0);
  EXPECT_EQ(get_receipt(*project_, done["receipt_id"].get<std::string>())->receipt_type,
            "annihilate");
}

TEST_F(MaintenanceToolsTest, BackupActions) {
  Json empty = call(handle_backup, {{"action", "list"}});
  EXPECT_EQ(empty, Json({{"backups", Json::array()}, {"count", 0}}));
  EXPECT_EQ(call(handle_backup, {{"action", "purge"}}), Json({{"error", "Unknown action: purge"}}));

  Json made = call(handle_backup, {{"action", "create"}});
  ASSERT_EQ(made["status"], "success") << made.dump();
  Json listed = call(handle_backup, Json::object());  // list is the default
  ASSERT_EQ(listed["count"], 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : listed["backups"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "timestamp", "original_size_kb",
                                            "encrypted_size_kb", "exists"}));
  Json restored = call(handle_backup, {{"action", "restore"},
                                       {"filename", listed["backups"][0]["filename"]}});
  EXPECT_EQ(restored["status"], "success") << restored.dump();
  EXPECT_EQ(call(handle_backup, {{"action", "restore"}, {"filename", "../x.korvane.bak"}})["error"],
            "Backup not found: ../x.korvane.bak");
}

TEST_F(MaintenanceToolsTest, EnterpriseActions) {
  Json report = call(handle_enterprise, {{"action", "compliance_report"}, {"framework", "gdpr"}});
  EXPECT_EQ(report["report_type"], "compliance");
  EXPECT_EQ(report["period_days"], 30);
  EXPECT_TRUE(report.contains("gdpr"));
  Json huge = call(handle_enterprise, {{"action", "compliance_report"}, {"days", 1000000000}});
  EXPECT_EQ(huge["period_days"], 1000000000);
  EXPECT_EQ(call(handle_enterprise, {{"action", "compliance_export"}}),
            Json({{"error", "export_path is required for compliance_export"}}));
  EXPECT_EQ(call(handle_enterprise, Json::object()), Json({{"error", "Unknown action: "}}));
  EXPECT_EQ(call(handle_enterprise, {{"action", "wipe"}}), Json({{"error", "Unknown action: wipe"}}));
}

}  // namespace
}  // namespace korvane
