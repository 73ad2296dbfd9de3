// DecisionReceiptModel: the audit record of one decision the engine took for an agent
// (a memory stored, a query answered, a snapshot, a peer query, an annihilation), with its
// risk score and dashboard form. Receipts are built, chained and stored only by the ledger
// (ledger/ledger.h). Plain values; pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/pytime.h"

namespace korvane {

struct DecisionReceiptModel {
  // --- Stored in decision_receipts (with created_at); column names are stored, never change.
  std::string id;  // a UUID4 the ledger draws from the engine's Random
  std::optional<std::string> session_id;
  std::optional<std::string> user_id;
  std::optional<std::string> org_id;
  std::string receipt_type;
  std::vector<std::string> memories_accessed;
  std::vector<std::string> memories_created;
  Json arbitration_result;  // null when no arbitration took place
  std::optional<std::string> context_hash;
  std::optional<std::string> response_hash;
  std::string merkle_hash;                      // 64 hex, set by the ledger
  std::optional<std::string> prev_merkle_hash;  // null for the first of a chain
  Json metadata = Json::object();
  std::optional<std::string> source_agent_id;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> cross_agent_ref;
  // --- Transient: only in the record returned by the creating call.
  std::optional<std::string> intent;
  std::vector<std::string> data_lineage;
  double risk_score = 0.0;
  std::vector<std::string> pii_touched;
  std::vector<std::string> compliance_tags;
  std::optional<std::string> project_hash;
  std::optional<std::string> ide;
  std::optional<std::string> cloud_user_id;
  std::optional<std::string> cloud_email_hash;
  // --- Stored.
  DateTime created_at{0, false, 0};  // zone-less UTC; the ledger sets it from the engine clock

  // 0.0 to 1.0, rounded to three decimals, from pii_touched, cross_agent_ref and the
  // metadata's "classification". Deterministic.
  double compute_risk_score() const;

  // The JSON form, as the dashboard shows a receipt: id, type, time, user_id,
  // cloud_user_id, ide, project_hash, intent, the three counts, risk_score, pii_touched,
  // compliance_tags, merkle_hash_short, has_arbitration and the three cross-agent fields,
  // in that order.
  Json to_json() const;

  // created_at in its stored text form (see receipt_time_text).
  std::string created_at_text() const;
};

// The stored text form of a receipt instant: "YYYY-MM-DDTHH:MM:SS.ffffff", no offset, the
// fraction left out when the microseconds are zero. It is part of the hash input and of the
// stored row, so it must never change.
std::string receipt_time_text(const DateTime& t);

// Reads a stored created_at text back (any ISO 8601 form; an offset is folded into UTC and
// dropped). nullopt when the text is not a date-time.
std::optional<DateTime> parse_receipt_time(std::string_view text);

}  // namespace korvane
