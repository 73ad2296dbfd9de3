/*
 * Tests the decision receipt model alone, with no ledger. It covers the risk score built from
 * touched PII kinds, a cross-agent reference and the metadata classification. It covers the
 * summary JSON from to_json, and the text form of created_at with its parse back. Results are
 * compared as exact strings and exact doubles, so any change in key order, rounding or time
 * formatting fails here. Defaults are checked too: id, time and metadata start empty.
 */
#include "ledger/decision_receipt.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace korvane {
namespace {

// 2026-01-02T03:04:05Z in microseconds since the epoch.
constexpr int64_t kInstant = 1767323045LL * 1000000;

// Builds a DateTime with has_zone false and a zero last field, the form the receipt times are
// compared in.
DateTime naive(int64_t micros) { return DateTime{micros, false, 0}; }

// The rows show several rules. The score does not depend on PII order. A non-empty cross-agent
// reference adds 0.2, and with financial classification it reaches 0.4. An empty reference, a
// non-string classification, a "personal" class or null metadata add nothing. Passport with a
// reference and medical class ends at 1.0.
TEST(DecisionReceiptTest, RiskScoreTable) {
  struct Case {
    std::vector<std::string> pii;
    std::optional<std::string> cross_agent_ref;
    Json metadata;
    double expected;
  };
  const Case cases[] = {
      {{}, std::nullopt, Json::object(), 0.0},
      {{"SSN"}, std::nullopt, Json::object(), 0.8},
      {{"email", "tc_kimlik"}, std::nullopt, Json::object(), 0.4},
      {{"tc_kimlik", "email"}, std::nullopt, Json::object(), 0.4},
      {{"phone_tr"}, std::nullopt, Json::object(), 0.2},
      {{"email", "credit_card"}, std::nullopt, Json::object(), 0.8},
      {{"passport"}, "peer-receipt", {{"classification", "medical"}}, 1.0},
      {{"dob"}, std::nullopt, {{"classification", "financial"}}, 0.6},
      {{}, std::nullopt, {{"classification", "personal"}}, 0.0},
      {{}, std::nullopt, {{"classification", 5}}, 0.0},
      {{}, std::nullopt, Json(nullptr), 0.0},
      {{}, "", Json::object(), 0.0},
      {{}, "peer-receipt", Json::object(), 0.2},
      {{}, "peer-receipt", {{"classification", "financial"}}, 0.4},
  };
  for (const Case& c : cases) {
    DecisionReceiptModel r;
    r.receipt_type = "store";
    r.pii_touched = c.pii;
    r.cross_agent_ref = c.cross_agent_ref;
    r.metadata = c.metadata;
    // Exact equality: the score is rounded, so 0.4 + 0.2 must come out as 0.6.
    EXPECT_EQ(r.compute_risk_score(), c.expected)
        << py_dumps(Json(c.pii)) << " " << py_dumps(c.metadata);
  }
}

// to_json shortens the hash to 16 characters plus "...". It prints 0.6000000000000001 as 0.6, so
// the score is rounded. It drops microseconds and the T from the time, and it reports counts
// instead of the lists. has_arbitration is true even for an empty object.
TEST(DecisionReceiptTest, JsonFormKeysAndValues) {
  DecisionReceiptModel r;
  r.id = "r-1";
  r.receipt_type = "query";
  r.user_id = "local";
  r.memories_accessed = {"a", "b", "c"};
  r.memories_created = {"d"};
  r.data_lineage = {"x", "y"};
  r.arbitration_result = Json::object();
  r.merkle_hash = std::string(60, 'a') + "beef";
  r.risk_score = 0.6000000000000001;
  r.pii_touched = {"email"};
  r.intent = "why";
  r.created_at = naive(kInstant + 123456);
  EXPECT_EQ(py_dumps(r.to_json()),
            R"({"id": "r-1", "type": "query", "time": "2026-01-02 03:04:05", )"
            R"("user_id": "local", "cloud_user_id": null, "ide": null, "project_hash": null, )"
            R"("intent": "why", "memories_accessed_count": 3, "memories_created_count": 1, )"
            R"("data_lineage_depth": 2, "risk_score": 0.6, "pii_touched": ["email"], )"
            R"("compliance_tags": [], "merkle_hash_short": "aaaaaaaaaaaaaaaa...", )"
            R"("has_arbitration": true, "source_agent_id": null, "target_agent_id": null, )"
            R"("cross_agent_ref": null})");

  DecisionReceiptModel bare;
  bare.receipt_type = "store";
  Json d = bare.to_json();
  EXPECT_EQ(d["merkle_hash_short"], "");
  EXPECT_EQ(d["has_arbitration"], false);
}

// The text form adds a six-digit fraction only when the microseconds are non-zero, and it never
// adds a zone suffix. A time parsed at +02:00 prints as the same instant two hours earlier on the
// clock.
TEST(DecisionReceiptTest, CreatedAtTextForm) {
  EXPECT_EQ(receipt_time_text(naive(kInstant)), "2026-01-02T03:04:05");
  EXPECT_EQ(receipt_time_text(naive(kInstant + 7)), "2026-01-02T03:04:05.000007");
  EXPECT_EQ(receipt_time_text(DateTime{kInstant + 500000, true, 0}), "2026-01-02T03:04:05.500000");

  // The round trip must be exact at 0, at a small fraction and at 999999 microseconds.
  for (int64_t micros : {kInstant, kInstant + 7, kInstant + 999999}) {
    auto back = parse_receipt_time(receipt_time_text(naive(micros)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, naive(micros));
  }
  auto zoned = parse_receipt_time("2026-01-02T05:04:05.000007+02:00");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(receipt_time_text(*zoned), "2026-01-02T03:04:05.000007");
  // Text that cannot be parsed gives an empty optional and does not throw.
  EXPECT_FALSE(parse_receipt_time("yesterday"));
}

TEST(DecisionReceiptTest, DefaultsAreEmptyUntilTheLedgerStampsThem) {
  DecisionReceiptModel a;
  EXPECT_TRUE(a.id.empty());
  EXPECT_EQ(a.created_at.micros, 0);
  EXPECT_TRUE(a.metadata.is_object() && a.metadata.empty());
  EXPECT_TRUE(a.arbitration_result.is_null());
  EXPECT_FALSE(a.created_at.has_zone);
}

}  // namespace
}  // namespace korvane
