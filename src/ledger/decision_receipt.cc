/*
 * Scores and serialises decision receipts, and converts their instants to and from the stored
 * zone-less text. The risk score takes the highest weight among the touched personal-data names,
 * then adds a bump for a cross-agent reference and another for a financial or medical
 * classification. to_json gives the dashboard view, with counts and a shortened hash in place of
 * the full lists. receipt_time_text and parse_receipt_time are the write and read halves of the
 * created_at column.
 */
#include "ledger/decision_receipt.h"

#include <algorithm>
#include <array>

#include "base/pyfmt.h"
#include "base/text.h"

namespace korvane {

namespace {

// The risk vocabulary is its own: names match only by exact lower-case equality.
constexpr std::array<std::string_view, 4> kHighRiskPii = {"ssn", "passport", "credit_card",
                                                          "national_id"};
constexpr std::array<std::string_view, 4> kMediumRiskPii = {"dob", "email", "phone", "address"};

bool one_of(std::string_view value, const auto& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

Json nullable(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Sixteen characters plus "..."; an empty hash stays empty rather than becoming "...".
std::string short_hash(const std::string& hash) {
  return hash.empty() ? std::string() : hash.substr(0, 16) + "...";
}

}  // namespace

// Clearing the zone drops the offset suffix from the text, leaving the UTC wall time.
std::string receipt_time_text(const DateTime& t) {
  DateTime naive = t;
  naive.has_zone = false;
  naive.utc_offset_seconds = 0;
  return iso_format(naive);
}

std::optional<DateTime> parse_receipt_time(std::string_view text) {
  std::optional<DateTime> t = parse_iso(text);
  if (!t) return std::nullopt;
  // micros already counts UTC, so dropping the zone keeps the same instant.
  t->has_zone = false;
  t->utc_offset_seconds = 0;
  return t;
}

double DecisionReceiptModel::compute_risk_score() const {
  double score = 0.0;
  for (const std::string& name : pii_touched) {
    std::string lower = py_lower(name);
    // Example: {"Email", "ssn"} gives 0.4 and then 0.8, so 0.8; an unknown name such as "zip"
    // gives 0.2; an empty list leaves 0.0.
    double group = one_of(lower, kHighRiskPii) ? 0.8 : one_of(lower, kMediumRiskPii) ? 0.4 : 0.2;
    score = std::max(score, group);
  }
  // Each bump is capped at 1.0: 0.8 with a cross-agent reference and a "medical" classification
  // gives 1.0 rather than 1.2; with no personal data, a reference alone gives 0.2.
  if (cross_agent_ref && !cross_agent_ref->empty()) score = std::min(score + 0.2, 1.0);
  if (metadata.is_object()) {
    auto it = metadata.find("classification");
    if (it != metadata.end() && it->is_string()) {
      const auto& cls = it->get_ref<const std::string&>();
      if (cls == "financial" || cls == "medical") score = std::min(score + 0.2, 1.0);
    }
  }
  // Rounding keeps sums such as 0.4 + 0.2, which is 0.6000000000000001 in binary floating point,
  // reported as 0.6.
  return py_round(score, 3);
}

std::string DecisionReceiptModel::created_at_text() const { return receipt_time_text(created_at); }

Json DecisionReceiptModel::to_json() const {
  DateTime naive = created_at;
  naive.has_zone = false;
  // str(datetime) starts with "%Y-%m-%d %H:%M:%S"; the fraction after it is not shown.
  std::string time = py_str(naive).substr(0, 19);

  Json d = Json::object();
  d["id"] = id;
  d["type"] = receipt_type;
  d["time"] = time;
  d["user_id"] = nullable(user_id);
  d["cloud_user_id"] = nullable(cloud_user_id);
  d["ide"] = nullable(ide);
  d["project_hash"] = nullable(project_hash);
  d["intent"] = nullable(intent);
  // Only the sizes go out, not the ids themselves; data_lineage_depth is likewise the lineage's
  // length.
  d["memories_accessed_count"] = static_cast<int64_t>(memories_accessed.size());
  d["memories_created_count"] = static_cast<int64_t>(memories_created.size());
  d["data_lineage_depth"] = static_cast<int64_t>(data_lineage.size());
  // This is the stored field as it stands, not a fresh compute_risk_score call.
  d["risk_score"] = py_round(risk_score, 3);
  d["pii_touched"] = pii_touched;
  d["compliance_tags"] = compliance_tags;
  d["merkle_hash_short"] = short_hash(merkle_hash);
  d["has_arbitration"] = !arbitration_result.is_null();
  d["source_agent_id"] = nullable(source_agent_id);
  d["target_agent_id"] = nullable(target_agent_id);
  d["cross_agent_ref"] = nullable(cross_agent_ref);
  return d;
}

}  // namespace korvane
