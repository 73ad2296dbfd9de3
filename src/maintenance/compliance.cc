/*
 * Builds the compliance report from the shared report facts and the ledger's chain check, reading
 * only. It assembles a summary, the chain integrity, fixed security texts and an optional
 * framework section into one Json. The start of the period comes from the engine's wall clock and
 * is passed to receipt_summary as ISO text. Memory counts and annihilations cover all time,
 * whatever the period.
 */
#include "maintenance/compliance.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "ledger/ledger.h"
#include "maintenance/report_facts.h"

namespace korvane {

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

  // Only total and by_type are limited to receipts at or after `since`. Annihilations come from an
  // unfiltered count.
  ReceiptSummary receipts = receipt_summary(db, since, ReceiptOrder::kMostFrequentFirst);
  const int64_t total = receipts.total;
  const int64_t annihilations = receipts.annihilations;
  MemoryCounts counts;
  memory_counts(db, counts);
  const int64_t decayed = counts.decayed_episodic;
  const std::string pii = std::to_string(pii_pattern_count());

  // Validity, length and message all come from verify_chain's answer. Missing keys fall back to
  // false, zero and empty, so an answer without "valid" reports the chain as broken.
  Json chain = verify_chain(project);
  bool valid = chain.value("valid", false);
  // The stored chain's length: the process's own count starts at zero until it writes.
  int64_t chain_length = chain.value("chain_length", int64_t{0});

  Json report;
  report["report_type"] = "compliance";
  report["framework"] = framework;
  // The requested `days` is recorded here, not the clamped value used to compute `since`.
  report["period_days"] = days;
  report["generated_at"] = iso_format(DateTime::from_system(now));
  report["summary"] = Json{{"total_operations", total},
                           {"operations_by_type", std::move(receipts.by_type)},
                           {"active_memories", counts.active_episodic},
                           {"decayed_memories", decayed},
                           {"semantic_patterns", counts.semantic},
                           {"data_annihilations", annihilations}};
  report["chain_integrity"] = Json{{"merkle_chain_length", chain_length},
                                   {"chain_valid", valid},
                                   {"message", chain.value("message", std::string())}};
  report["security"] = Json{{"encryption", "AES-256-GCM"},
                            {"pii_detection", "Active (" + pii + " pattern types)"},
                            {"behavioral_monitoring", "BAS 0-100 scoring"},
                            {"canary_tokens", "Active"}};
  // Only these three framework texts add a section keyed by the framework's name. Any other text
  // leaves the report with just the common sections.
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
        {"phi_protection", "PII detection with " + pii + " pattern types. All content encrypted."},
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
