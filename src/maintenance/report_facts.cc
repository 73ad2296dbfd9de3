/*
 * Runs the count and group-by queries behind the shared report facts on the caller's connection.
 * The airlock's pattern count is read at compile time from the size of its pattern tuple.
 */
#include "maintenance/report_facts.h"

#include <tuple>

#include "admission/pii_airlock.h"

namespace korvane {

void memory_counts(Db& db, MemoryCounts& out) {
  // A count query that yields no value counts as zero.
  auto count = [&db](const char* sql) { return db.query_int(sql).value_or(0); };
  out.active_episodic = count("SELECT COUNT(*) FROM episodic_memories WHERE is_decayed = 0");
  out.decayed_episodic = count("SELECT COUNT(*) FROM episodic_memories WHERE is_decayed = 1");
  out.semantic = count("SELECT COUNT(*) FROM semantic_memories");
  out.receipts = count("SELECT COUNT(*) FROM decision_receipts");
}

ReceiptSummary receipt_summary(Db& db, const std::optional<std::string>& since,
                               ReceiptOrder order) {
  const std::string where = since ? " WHERE created_at >= ?" : "";
  const char* order_by = order == ReceiptOrder::kByName ? " ORDER BY receipt_type"
                                                        : " ORDER BY cnt DESC, receipt_type";
  ReceiptSummary out;
  out.by_type = Json::object();
  auto st = db.prepare("SELECT receipt_type, COUNT(*) AS cnt FROM decision_receipts" + where +
                       " GROUP BY receipt_type" + order_by);
  // The placeholder exists only when `since` is given, so binding depends on the same test.
  if (since) st.bind(1, *since);
  while (st.step()) {
    out.by_type[st.text(0)] = st.integer(1);
    out.total += st.integer(1);
  }
  // This separate query has no date filter, so annihilations are always of all time, even when the
  // summary covers a period.
  out.annihilations =
      db.query_int("SELECT COUNT(*) FROM decision_receipts WHERE receipt_type = 'annihilate'")
          .value_or(0);
  return out;
}

size_t pii_pattern_count() { return std::tuple_size_v<decltype(admission::PII_PATTERNS)>; }

}  // namespace korvane
