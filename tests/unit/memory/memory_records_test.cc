/*
 * Checks the memory record types against their JSON form: field order, default values, how
 * `from_json` checks and converts input, tier texts, stamping from the engine, and working-memory
 * TTL. Each record is built either from a `RecordStamp` (id plus creation time) or parsed from
 * `Json`. It is then compared through `py_dumps` text, its key order, or equality after a round
 * trip. Validation failures surface as `ValidationError`, and the expected messages name the
 * record and field.
 */
#include "memory/memory_records.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/json_writer.h"
#include "base/random.h"
#include "foundation/engine.h"
#include "support/fake_clock.h"
#include "support/fake_random.h"
#include "support/record_stamp.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

// Builds the smallest object `EpisodicMemory::from_json` accepts; the validation cases each erase
// or alter one key of it, so any change here shifts what those cases prove.
Json required_episodic() {
  return Json{{"id", "m1"},     {"user_id", "local"}, {"org_id", "local"},
              {"content", "c"}, {"session_id", "s"},  {"created_at", "2026-01-31T09:15:02.123456"}};
}

// Keys come out in the `Json` iteration order, so the expected lists below hold only while
// `to_json` writes fields in declaration order and `Json` keeps that order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Only six keys go in, yet every field comes out, including nulls and empty lists. Floats print as
// `1.0`, not `1`, matching Python's `json.dumps` spacing and number form.
TEST(MemoryRecordsTest, EpisodicJsonFormHasDefaultsInDeclarationOrder) {
  EpisodicMemory m = EpisodicMemory::from_json(required_episodic());
  EXPECT_EQ(py_dumps(m.to_json()),
            R"({"id": "m1", "user_id": "local", "org_id": "local", "content": "c", )"
            R"("content_type": "text", "topic_tags": [], "metadata": {}, )"
            R"("created_at": "2026-01-31T09:15:02.123456", "session_id": "s", )"
            R"("encrypted_content": null, "embedding": null, "pii_tags": [], )"
            R"("classification": "general", "confidence_score": 1.0, "relevance_score": 1.0, )"
            R"("access_count": 0, "last_accessed": null, "decay_rate": 0.1, "stability": 1.0, )"
            R"("is_canary": false, "is_decayed": false, "source_type": "chat", )"
            R"("tier": "episodic", "memgraph_node_id": null})");
}

TEST(MemoryRecordsTest, OtherRecordsKeepDeclarationOrder) {
  WorkingMemory w(testing::fresh_stamp(), "local", "local", "c", "s");
  EXPECT_EQ(keys_of(w.to_json()),
            (std::vector<std::string>{"id", "user_id", "org_id", "content", "content_type",
                                      "topic_tags", "metadata", "created_at", "session_id",
                                      "ttl_seconds", "importance", "tier"}));
  SemanticMemory s(testing::fresh_stamp(), "local", "local", "c");
  EXPECT_EQ(
      keys_of(s.to_json()),
      (std::vector<std::string>{"id", "user_id", "org_id", "content", "content_type", "topic_tags",
                                "metadata", "created_at", "embedding", "pattern_description",
                                "confidence_score", "source_episodic_count", "source_episodic_ids",
                                "pii_verified_clean", "tier", "memgraph_node_id"}));
  // Omitted request fields take their defaults: `max_results` 20 and all three tiers, in working,
  // episodic, semantic order.
  EXPECT_EQ(py_dumps(MemoryQueryRequest::from_json(
                         {{"user_id", "u"}, {"session_id", "s"}, {"query_text", "q"}})
                         .to_json()),
            R"({"user_id": "u", "session_id": "s", "query_text": "q", )"
            R"("task_context": "general", "max_results": 20, )"
            R"("tiers": ["working", "episodic", "semantic"]})");
  EXPECT_EQ(
      py_dumps(
          MemoryStoreResponse::from_json({{"memory_id", "m"}, {"tier", "episodic"}}).to_json()),
      R"({"memory_id": "m", "tier": "episodic", "ttl_seconds": null, "encrypted": false, )"
      R"("pii_detected": [], "receipt_id": null})");
  EXPECT_EQ(py_dumps(MemoryQueryResult{}.to_json()),
            R"({"working": [], "episodic": [], "semantic": [], "arbitration": null, )"
            R"("receipt_id": null, "primed": false, "query_duration_ms": 0.0})");
}

// 1767225600 seconds plus 5 microseconds is 2026-01-01T00:00:00.000005 with no zone, so the ISO
// text carries six fraction digits and no offset.
TEST(MemoryRecordsTest, RecordsTakeTheirIdAndTimeFromTheStamp) {
  const DateTime at{1767225600LL * 1000000 + 5, false, 0};
  EpisodicMemory a(RecordStamp{"e-1", at}, "local", "local", "x", "s");
  EXPECT_EQ(a.id, "e-1");
  EXPECT_EQ(a.created_at, at);
  EXPECT_EQ(
      WorkingMemory(RecordStamp{"w-1", at}, "local", "local", "x", "s").to_json()["created_at"],
      "2026-01-01T00:00:00.000005");
  EXPECT_EQ(SemanticMemory(RecordStamp{"p-1", at}, "local", "local", "x").id, "p-1");

  // Two records from one stamp keep separate tag vectors; pushing onto `a` must leave `b` empty.
  EpisodicMemory b(RecordStamp{"e-2", at}, "local", "local", "x", "s");
  a.topic_tags.push_back("t");
  EXPECT_TRUE(b.topic_tags.empty());
}

// With `CountingRandom` installed as the engine's `Random`, a second fresh `CountingRandom`
// replays the same draws. So the two stamp ids equal two successive `uuid4` calls on it.
TEST(MemoryRecordsTest, EngineStampsFollowTheEngineSeams) {
  testing::FakeClock clock;
  testing::TestEngine te({}, &clock);
  Engine& engine = *te.engine;
  engine.set_service<Random>(std::make_unique<testing::CountingRandom>());

  RecordStamp first = new_record_stamp(engine);
  clock.advance(1.5);
  RecordStamp second = new_record_stamp(engine);
  testing::CountingRandom expected;
  EXPECT_EQ(first.id, uuid4(expected));
  EXPECT_EQ(second.id, uuid4(expected));
  // The fake clock starts at midnight; a whole second prints with no fraction, while 1.5 s later
  // prints `.500000`.
  EXPECT_EQ(iso_format(first.created_at), "2026-01-01T00:00:00");
  EXPECT_EQ(iso_format(second.created_at), "2026-01-01T00:00:01.500000");
}

// A trailing Z reads as a zoned time with offset 0. 1735787045 s plus .678 gives the micros shown,
// and writing back uses `+00:00` and six fraction digits.
TEST(MemoryRecordsTest, ZuluTimestampReadsAsUtcInstant) {
  Json in = required_episodic();
  in["created_at"] = "2025-01-02T03:04:05.678Z";
  EpisodicMemory m = EpisodicMemory::from_json(in);
  EXPECT_TRUE(m.created_at.has_zone);
  EXPECT_EQ(m.created_at.utc_offset_seconds, 0);
  EXPECT_EQ(m.created_at.micros, 1735787045678000);
  EXPECT_EQ(m.to_json()["created_at"], "2025-01-02T03:04:05.678000+00:00");
}

// Where episodic and semantic differ, the key is one only `EpisodicMemory` reads (`session_id`,
// `relevance_score`, `classification`). `SemanticMemory` drops it as an unknown name, so bad
// values there cannot fail it.
TEST(MemoryRecordsTest, ConstructionValidatesAndConverts) {
  struct Case {
    const char* name;
    Json values;
    bool episodic_ok;
    bool semantic_ok;
  };
  Json no_session = required_episodic();
  no_session.erase("session_id");
  Json no_content = required_episodic();
  no_content.erase("content");
  Json bad_time = required_episodic();
  bad_time["created_at"] = "yesterday";
  Json bad_score = required_episodic();
  bad_score["relevance_score"] = "high";
  Json null_text = required_episodic();
  null_text["classification"] = nullptr;
  Json int_score = required_episodic();
  int_score["relevance_score"] = 1;
  Json bad_tags = required_episodic();
  bad_tags["topic_tags"] = Json::array({1, 2});
  Json int_bool = required_episodic();
  int_bool["is_canary"] = 1;
  Json no_id = required_episodic();
  no_id.erase("id");
  Json no_time = required_episodic();
  no_time.erase("created_at");
  Json bad_tier = required_episodic();
  bad_tier["tier"] = "Episodic";
  const Case cases[] = {
      {"required only", required_episodic(), true, true},
      {"no id", no_id, false, false},
      {"no created_at", no_time, false, false},
      {"no session_id", no_session, false, true},
      {"no content", no_content, false, false},
      {"created_at not a timestamp", bad_time, false, false},
      {"text for a float", bad_score, false, true},
      {"null for a text", null_text, false, true},
      {"integer for a float", int_score, true, true},
      {"numbers for tags", bad_tags, false, false},
      {"0/1 for a boolean", int_bool, true, true},
      {"not an object", Json::array(), false, false},
      {"tier text of no tier", bad_tier, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.episodic_ok) {
      EXPECT_NO_THROW(EpisodicMemory::from_json(c.values));
    } else {
      EXPECT_THROW(EpisodicMemory::from_json(c.values), ValidationError);
    }
    if (c.semantic_ok) {
      EXPECT_NO_THROW(SemanticMemory::from_json(c.values));
    } else {
      EXPECT_THROW(SemanticMemory::from_json(c.values), ValidationError);
    }
  }
  // An integer given for a float is stored as a double, so it prints back as `1.0`.
  EXPECT_EQ(py_dumps(EpisodicMemory::from_json(int_score).to_json()["relevance_score"]), "1.0");
  EXPECT_TRUE(EpisodicMemory::from_json(int_bool).is_canary);
}

// The tier texts are stored and answered: each tier has exactly its text, and text that
// names no tier is refused, by parse and by every record that reads a tier.
TEST(MemoryRecordsTest, TierTextsRoundTripAndUnknownTextIsRefused) {
  const std::pair<const char*, MemoryTier> cases[] = {
      {"working", MemoryTier::kWorking},
      {"episodic", MemoryTier::kEpisodic},
      {"semantic", MemoryTier::kSemantic},
  };
  for (const auto& [text, tier] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse<MemoryTier>(text), tier);
    EXPECT_EQ(to_string(tier), text);
    EXPECT_EQ(MemoryStoreResponse::from_json({{"memory_id", "m"}, {"tier", text}}).tier, tier);
  }
  // Matching is exact: case, surrounding spaces and the empty string all fail. The response
  // reports the allowed texts, and a request fails if any entry in its `tiers` list is unknown.
  for (const char* unknown : {"", "Working", " episodic", "semantic ", "inherited", "all"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(parse<MemoryTier>(unknown), std::nullopt);
    try {
      MemoryStoreResponse::from_json({{"memory_id", "m"}, {"tier", unknown}});
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(),
                   "MemoryStoreResponse.tier: expected one of: working, episodic, semantic");
    }
    EXPECT_THROW(MemoryQueryRequest::from_json({{"user_id", "u"},
                                                {"session_id", "s"},
                                                {"query_text", "q"},
                                                {"tiers", {"episodic", unknown}}}),
                 ValidationError);
  }
}

// `importance` belongs to `WorkingMemory`, so for an episodic record it is as unknown as any other
// name and is not written back.
TEST(MemoryRecordsTest, UnknownNamesAreDropped) {
  Json in = required_episodic();
  in["importance"] = 0.9;
  in["whatever"] = "x";
  Json out = EpisodicMemory::from_json(in).to_json();
  EXPECT_FALSE(out.contains("importance"));
  EXPECT_FALSE(out.contains("whatever"));
}

// The round trip covers non-ASCII text, nested metadata, an embedding with an exponent-form float,
// and optional fields set to values, so equality checks every conversion in both directions.
TEST(MemoryRecordsTest, JsonFormRoundTrips) {
  EpisodicMemory e(testing::fresh_stamp(), "local", "local", "café ☕", "sess");
  e.topic_tags = {"postgres", "ünïcode"};
  e.metadata = Json{{"similarity_score", 0.75}, {"nested", {{"a", 1}}}};
  e.embedding = Embedding{0.1, -0.2, 1e-05};
  e.last_accessed = parse_iso("2026-02-01T00:00:00+00:00");
  e.relevance_score = 0.33;
  e.access_count = 4;
  e.is_decayed = true;
  e.memgraph_node_id = "n1";
  EXPECT_EQ(EpisodicMemory::from_json(e.to_json()), e);

  WorkingMemory w(testing::fresh_stamp(), "local", "local", "w", "s");
  w.importance = 0.9;
  w.ttl_seconds = w.calculate_ttl();
  w.metadata["context_similarity"] = 0.5;
  EXPECT_EQ(WorkingMemory::from_json(w.to_json()), w);

  SemanticMemory s(testing::fresh_stamp(), "local", "local", "p");
  s.source_episodic_ids = {"a", "b"};
  s.source_episodic_count = 2;
  s.pii_verified_clean = true;
  EXPECT_EQ(SemanticMemory::from_json(s.to_json()), s);

  MemoryQueryResult r;
  r.working.push_back(w);
  r.episodic.push_back(e);
  r.semantic.push_back(s);
  r.arbitration = Json{{"conflicts", Json::array()}};
  r.receipt_id = "rcpt";
  r.query_duration_ms = 1.5;
  EXPECT_EQ(MemoryQueryResult::from_json(r.to_json()), r);

  // A list response parses back equal to itself. Leaving out the memories between `session_id` and
  // `count` is refused, not defaulted to empty.
  WorkingMemoryListResponse list{"s", {w}, 1};
  EXPECT_EQ(WorkingMemoryListResponse::from_json(list.to_json()), list);
  EXPECT_THROW(WorkingMemoryListResponse::from_json({{"session_id", "s"}, {"count", 0}}),
               ValidationError);
}

// The cases fit 900 + 2700 × importance cut toward zero. For example, 0.3333 gives 1799.91, so
// 1799, and -0.5 gives -450, because out-of-range importance is neither clamped nor floored at
// zero.
TEST(MemoryRecordsTest, CalculateTtlTruncatesWithoutClamping) {
  struct Case {
    double importance;
    int64_t ttl;
  };
  const Case cases[] = {
      {0.0, 900},  {0.5, 2250}, {1.0, 3600},  {0.3333, 1799},
      {1.5, 4950}, {-0.1, 630}, {-0.5, -450}, {0.99999, 3599},
  };
  for (const auto& c : cases) {
    WorkingMemory w(testing::fresh_stamp(), "local", "local", "x", "s");
    w.importance = c.importance;
    EXPECT_EQ(w.calculate_ttl(), c.ttl) << c.importance;
  }
  // `ttl_seconds` is a plain field set at construction; `calculate_ttl` does not update it, so it
  // stays 1800 until something assigns it.
  WorkingMemory w(testing::fresh_stamp(), "local", "local", "x", "s");
  EXPECT_EQ(w.ttl_seconds, 1800);  // the record's own default until the store sets it
}

}  // namespace
}  // namespace korvane
