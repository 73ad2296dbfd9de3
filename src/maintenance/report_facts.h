// The facts every report states about a project database: how many memories each table
// holds, the receipts by type, and how many personal-data patterns the airlock screens for.
// The status tool, the compliance report and the audit export all read them here, so they
// cannot drift apart. Reads only; the caller owns the connection and uses it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "base/sqlite.h"

namespace korvane {

struct MemoryCounts {
  int64_t active_episodic = 0;   // episodic_memories with is_decayed = 0
  int64_t decayed_episodic = 0;  // episodic_memories with is_decayed = 1
  int64_t semantic = 0;          // semantic_memories
  int64_t receipts = 0;          // decision_receipts of all time
};

// Counts the memory tables and the stored receipts into `out`, in the order of its fields.
// Throws SqliteError at the first count that fails; the counts taken before it stay in `out`
// (the status tool reports those).
void memory_counts(Db& db, MemoryCounts& out);

// How a receipt summary lists its types: most frequent first (ties by name), or by name.
enum class ReceiptOrder { kMostFrequentFirst, kByName };

struct ReceiptSummary {
  int64_t total = 0;          // receipts created at or after `since` (all when no `since`)
  Json by_type;               // receipt_type -> count over the same receipts, as ordered
  int64_t annihilations = 0;  // 'annihilate' receipts of all time
};

// The receipts created at or after `since` (text compared with created_at, as stored), or
// all receipts. Throws SqliteError.
ReceiptSummary receipt_summary(Db& db, const std::optional<std::string>& since, ReceiptOrder order);

// The number of personal-data patterns the admission airlock applies.
size_t pii_pattern_count();

}  // namespace korvane
