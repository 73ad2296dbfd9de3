// The compliance report: the decision ledger and memory tables of one project summarised
// as one JSON document for a named regulatory framework. Nothing is written to disk.
// Engine-loop only; reads only.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

// The report of `project` over the last `days` days: report_type, framework, period_days,
// generated_at, summary (operations in the period, by type, active and decayed memories,
// patterns, annihilations of all time), chain_integrity (stored chain length, validity,
// message), four fixed security texts, and a section under the framework's own key for
// "gdpr", "hipaa" and "eu_ai_act" (none for "general", "sox" or any other text). A broken
// chain is reported inside (chain_valid false), never thrown. Throws SqliteError.
Json generate_report(Project& project, const std::string& framework = "general",
                     int64_t days = 30);

}  // namespace korvane
