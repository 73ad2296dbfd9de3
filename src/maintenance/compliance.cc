#include "maintenance/compliance.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "ledger/ledger.h"

namespace korvane {

namespace {

int64_t query_count(Db& db, const char* sql) { return db.query_int(sql).value_or(0); }

}  // namespace

Json generate_report(Project& project, const std::string& framework, int64_t days) {
  Engine& engine = project.engine();
  Db& db = project.db();
  auto now = engine.clock().wall_now();
  // Compared as text with created_at, as the stored timestamps are.
  // A period longer than any stored history covers everything (and keeps the arithmetic
  // in range for any `days` an agent sends).
  int64_t period_days = std::clamp<int64_t>(days, -36500, 36500);
  std::string since =
      iso_format(DateTime::from_system(now - std::chrono::hours(24) * period_days));

  int64_t total = db.query_int("SELECT COUNT(*) FROM decision_receipts WHERE created_at >= ?", since)
                      .value_or(0);
  Json by_type = Json::object();
  {
    auto st = db.prepare(
        "SELECT receipt_type, COUNT(*) as cnt FROM decision_receipts WHERE created_at >= ? "
        "GROUP BY receipt_type ORDER BY cnt DESC");
    st.bind(1, since);
    while (st.step()) by_type[st.text(0)] = st.integer(1);
  }
  int64_t active = query_count(db, "SELECT COUNT(*) FROM episodic_memories WHERE is_decayed = 0");
  int64_t decayed = query_count(db, "SELECT COUNT(*) FROM episodic_memories WHERE is_decayed = 1");
  int64_t patterns = query_count(db, "SELECT COUNT(*) FROM semantic_memories");
  int64_t annihilations =
      query_count(db, "SELECT COUNT(*) FROM decision_receipts WHERE receipt_type = 'annihilate'");

  Json chain = verify_chain(project);
  bool valid = chain.value("valid", false);
  // The stored chain's length: the process's own count starts at zero until it writes.
  int64_t chain_length = chain.value("chain_length", int64_t{0});

  Json report;
  report["report_type"] = "compliance";
  report["framework"] = framework;
  report["period_days"] = days;
  report["generated_at"] = iso_format(DateTime::from_system(now));
  report["summary"] = Json{{"total_operations", total},
                           {"operations_by_type", by_type},
                           {"active_memories", active},
                           {"decayed_memories", decayed},
                           {"semantic_patterns", patterns},
                           {"data_annihilations", annihilations}};
  report["chain_integrity"] = Json{{"merkle_chain_length", chain_length},
                                   {"chain_valid", valid},
                                   {"message", chain.value("message", std::string())}};
  report["security"] = Json{{"encryption", "AES-256-GCM"},
                            {"pii_detection", "Active (13 pattern types)"},
                            {"behavioral_monitoring", "BAS 0-100 scoring"},
                            {"canary_tokens", "Active"}};
  if (framework == "gdpr") {
    report["gdpr"] = Json{
        {"data_minimization",
         "Ebbinghaus decay active. " + std::to_string(decayed) + " memories naturally expired."},
        {"right_to_erasure", "VORTAN annihilation available. " + std::to_string(annihilations) +
                                 " executions recorded."},
        {"data_portability", "All data stored locally in user-controlled SQLite."},
        {"consent", "User explicitly installs extension and configures settings."},
        {"encryption_at_rest", "AES-256-GCM for all stored memories."},
        {"audit_trail", "Merkle-chained decision ledger with " + std::to_string(chain_length) +
                            " receipts."}};
  } else if (framework == "hipaa") {
    report["hipaa"] = Json{
        {"phi_protection", "PII detection with 13 pattern types. All content encrypted."},
        {"access_controls", "Single-user local deployment. BAS monitoring."},
        {"audit_controls", "Complete audit trail: " + std::to_string(total) + " receipts."},
        {"data_integrity",
         std::string("Merkle chain integrity: ") + (valid ? "VALID" : "BROKEN") + "."}};
  } else if (framework == "eu_ai_act") {
    report["eu_ai_act"] = Json{
        {"explainability",
         "Every AI decision traced via Decision Receipts. Backward/forward trace available."},
        {"human_oversight", "All memory operations logged and auditable."},
        {"data_governance", "PII detection, encryption, decay, and annihilation protocols."},
        {"risk_management", "Behavioral Anomaly Scoring (BAS) + Canary Token detection."}};
  }
  named_logger<"korvane.compliance">()->info(
      "Compliance report generated: {}, {} days, {} operations", framework, days, total);
  return report;
}

}  // namespace korvane
