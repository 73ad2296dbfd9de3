/*
 * Tests generate_report against a fixed ledger, checking which counts are limited to the report
 * period and which cover all time, the extra section each framework adds, and that a tampered
 * chain comes back as data instead of an exception. The fixture builds the ledger by creating
 * receipts while stepping a fake clock, then inserts episodic rows straight into the database.
 * Each test reads the report through the report helper, so its default period is 30 days.
 */
#include "maintenance/compliance.h"

#include <gtest/gtest.h>

#include "ledger/ledger.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

// A ledger of six receipts: one annihilation sixty days ago, then five within the week.
class ComplianceTest : public ::testing::Test {
 protected:
  // Receipts are created one after another, so the chain links all six in creation order.
  ComplianceTest() : t_(testing::test_settings(), &clock_) {
    Project& p = t_.default_project();
    create_receipt(p, {.receipt_type = "annihilate", .user_id = "local"});
    // 60 days of 86400 seconds each puts the annihilation well outside the default 30-day period,
    // while the five later receipts fall inside it.
    clock_.advance(60 * 86400.0);
    for (const char* type : {"store", "store", "query", "store", "snapshot"}) {
      create_receipt(p, {.receipt_type = type, .user_id = "local"});
      // One hour between receipts keeps all five within the last few hours; the clock also moves
      // on one hour after the last one.
      clock_.advance(3600);
    }
    // One active row and two decayed rows give active_memories 1 and decayed_memories 2; no
    // semantic rows are added, so semantic_patterns stays 0.
    p.db().exec(
        "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, content_hash, "
        "is_decayed) VALUES ('e1', x'00', 'k', 'h', 0), ('e2', x'00', 'k', 'h', 1), "
        "('e3', x'00', 'k', 'h', 1)");
  }

  Json report(const std::string& framework, int64_t days = 30) {
    return generate_report(t_.default_project(), framework, days);
  }

  // clock_ is declared before t_ so it is constructed first, since t_ is handed its address in the
  // constructor's initializer list.
  testing::FakeClock clock_;
  testing::TestEngine t_;
};

TEST_F(ComplianceTest, SummaryCountsThePeriodAndAllTime) {
  Json r = report("general");
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison checks their order as well as their
  // presence; "general" adds no framework section.
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"report_type", "framework", "period_days",
                                            "generated_at", "summary", "chain_integrity",
                                            "security"}));
  // Only the five receipts inside the 30-day period are counted; the annihilation falls outside
  // it.
  EXPECT_EQ(r["summary"]["total_operations"], 5);
  // Comparing the dumped text fixes both the counts and the key order store, query, snapshot.
  EXPECT_EQ(py_dumps(r["summary"]["operations_by_type"]),
            R"({"store": 3, "query": 1, "snapshot": 1})");
  EXPECT_EQ(r["summary"]["active_memories"], 1);
  EXPECT_EQ(r["summary"]["decayed_memories"], 2);
  EXPECT_EQ(r["summary"]["semantic_patterns"], 0);
  EXPECT_EQ(r["summary"]["data_annihilations"], 1);  // older than the period, still counted
  // The chain length counts all six receipts, whatever the period.
  EXPECT_EQ(r["chain_integrity"]["merkle_chain_length"], 6);
  EXPECT_EQ(r["chain_integrity"]["chain_valid"], true);
  EXPECT_EQ(r["security"]["pii_detection"], "Active (13 pattern types)");
  // After two more days the newest receipt is two days and one hour old, outside a 1-day period,
  // so the operation counts drop to zero while the decay count, which ignores the period, stays 2.
  clock_.advance(2 * 86400.0);
  Json day = report("general", 1);
  EXPECT_EQ(day["summary"]["total_operations"], 0);
  EXPECT_EQ(day["summary"]["operations_by_type"], Json::object());
  EXPECT_EQ(day["summary"]["decayed_memories"], 2);
}

TEST_F(ComplianceTest, OneSectionPerFramework) {
  struct Case {
    const char* framework;
    const char* key;  // nullptr: no section
    const char* field;
    const char* text;
  } cases[] = {
      {"gdpr", "gdpr", "data_minimization", "Ebbinghaus decay active. 2 memories naturally expired."},
      {"gdpr", "gdpr", "right_to_erasure", "VORTAN annihilation available. 1 executions recorded."},
      {"gdpr", "gdpr", "audit_trail", "Merkle-chained decision ledger with 6 receipts."},
      {"hipaa", "hipaa", "audit_controls", "Complete audit trail: 5 receipts."},
      {"hipaa", "hipaa", "data_integrity", "Merkle chain integrity: VALID."},
      {"eu_ai_act", "eu_ai_act", "risk_management",
       "Behavioral Anomaly Scoring (BAS) + Canary Token detection."},
      {"sox", nullptr, nullptr, nullptr},
      {"general", nullptr, nullptr, nullptr},
      {"<made up>", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Json r = report(c.framework);
    EXPECT_EQ(r["framework"], c.framework);
    if (!c.key) {
      // Seven keys means the report has no section beyond the common ones, which is the expected
      // result for sox, general and an unknown name alike.
      EXPECT_EQ(r.size(), 7u) << c.framework;
      continue;
    }
    // The texts embed counts from the fixture: 2 decayed, 1 annihilation, 6 chain receipts for
    // gdpr, and 5 receipts in the period for hipaa audit_controls.
    EXPECT_EQ(r[c.key][c.field], c.text) << c.framework;
  }
}

TEST_F(ComplianceTest, BrokenChainIsReportedNotThrown) {
  // Overwriting the previous hash of the snapshot receipt breaks its link to the receipt before
  // it; the report must still be produced.
  t_.default_project().db().exec(
      "UPDATE decision_receipts SET prev_merkle_hash = 'forged' WHERE receipt_type = 'snapshot'");
  Json r = report("hipaa");
  EXPECT_EQ(r["chain_integrity"]["chain_valid"], false);
  EXPECT_NE(r["chain_integrity"]["message"], "");
  EXPECT_EQ(r["hipaa"]["data_integrity"], "Merkle chain integrity: BROKEN.");
}

}  // namespace
}  // namespace korvane
