// The memory records the three tiers exchange (WorkingMemory, EpisodicMemory,
// SemanticMemory on the base MemoryBase) and the engine's typed request and answer shapes.
// Plain validated values: construction takes the record's id and time (RecordStamp) and
// fills defaults, from_json() converts and checks the named values (id and created_at
// included; a tier is one of the three tier texts), to_json() gives the JSON form with keys in
// declaration order (base fields first). The JSON form is stored by the working tier and the prime
// cache: field names and order must not change. Pure values; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/enum_text.h"
#include "base/errors.h"
#include "base/json_writer.h"
#include "base/pytime.h"

namespace korvane {

// A record could not be built from named values: a required field is missing, or a value
// cannot be converted to its field's type. The message names the record and the field.
class ValidationError : public Error {
 public:
  using Error::Error;
};

// An embedding: 384 unit-length values in the model's output; empty means "none".
using Embedding = std::vector<double>;

class Engine;

// The three tiers a memory lives in: the session's working memory, the project's episodic
// memory and the semantic patterns promoted from it.
enum class MemoryTier { kWorking, kEpisodic, kSemantic };

// The texts are stored (the records' JSON form, receipts' metadata) and answered ("tier",
// "tiers"): they must not change.
constexpr std::array<EnumText<MemoryTier>, 3> enum_texts(MemoryTier) {
  return {{{MemoryTier::kWorking, "working"},
           {MemoryTier::kEpisodic, "episodic"},
           {MemoryTier::kSemantic, "semantic"}}};
}

// What a record is born with: its id and its creation instant (zone-less UTC). Records
// never draw these themselves: a new record takes new_record_stamp(engine), a record
// rebuilt from a stored row takes the stored values.
struct RecordStamp {
  std::string id;
  DateTime created_at{0, false, 0};
};

// A stamp for a record created now: a UUID4 from the engine's Random and the engine
// clock's wall time, zone-less (engine seams, so tests with fakes get the same records).
RecordStamp new_record_stamp(Engine& engine);

struct MemoryBase {
  std::string id;
  std::string user_id;
  std::string org_id;
  std::string content;
  std::string content_type = "text";
  std::vector<std::string> topic_tags;
  Json metadata = Json::object();
  DateTime created_at{0, false, 0};

  friend bool operator==(const MemoryBase&, const MemoryBase&) = default;

 protected:
  MemoryBase() = default;
  MemoryBase(RecordStamp stamp, std::string user_id, std::string org_id, std::string content);
};

struct WorkingMemory : MemoryBase {
  std::string session_id;
  int64_t ttl_seconds = 1800;
  double importance = 0.5;
  MemoryTier tier = MemoryTier::kWorking;

  WorkingMemory(RecordStamp stamp, std::string user_id, std::string org_id, std::string content,
                std::string session_id);
  // Throws ValidationError.
  static WorkingMemory from_json(const Json& values);
  Json to_json() const;
  // 900 + importance * 2700 seconds, truncated toward zero; no clamping.
  // Throws ValidationError when importance is not finite.
  int64_t calculate_ttl() const;

  friend bool operator==(const WorkingMemory&, const WorkingMemory&) = default;

 private:
  WorkingMemory() = default;
};

struct EpisodicMemory : MemoryBase {
  std::string session_id;
  std::optional<std::string> encrypted_content;  // raw bytes; ignored by the store
  std::optional<Embedding> embedding;
  std::vector<std::string> pii_tags;
  std::string classification = "general";
  double confidence_score = 1.0;
  double relevance_score = 1.0;
  int64_t access_count = 0;
  std::optional<DateTime> last_accessed;
  double decay_rate = 0.1;
  double stability = 1.0;
  bool is_canary = false;
  bool is_decayed = false;
  std::string source_type = "chat";
  MemoryTier tier = MemoryTier::kEpisodic;
  std::optional<std::string> memgraph_node_id;

  EpisodicMemory(RecordStamp stamp, std::string user_id, std::string org_id, std::string content,
                 std::string session_id);
  static EpisodicMemory from_json(const Json& values);
  Json to_json() const;

  friend bool operator==(const EpisodicMemory&, const EpisodicMemory&) = default;

 private:
  EpisodicMemory() = default;
};

struct SemanticMemory : MemoryBase {
  std::optional<Embedding> embedding;
  std::string pattern_description;
  double confidence_score = 1.0;
  int64_t source_episodic_count = 0;
  std::vector<std::string> source_episodic_ids;
  bool pii_verified_clean = false;
  MemoryTier tier = MemoryTier::kSemantic;
  std::optional<std::string> memgraph_node_id;

  SemanticMemory(RecordStamp stamp, std::string user_id, std::string org_id, std::string content);
  static SemanticMemory from_json(const Json& values);
  Json to_json() const;

  friend bool operator==(const SemanticMemory&, const SemanticMemory&) = default;

 private:
  SemanticMemory() = default;
};

// A memory as a search answers it, with the score it was ranked by (0 to 1; nullopt when
// the search ranked without one). The score travels beside the record, not in its metadata.
template <class M>
struct Scored {
  M memory;
  std::optional<double> score;
};

struct MemoryQueryResult {
  std::vector<WorkingMemory> working;
  std::vector<EpisodicMemory> episodic;
  std::vector<SemanticMemory> semantic;
  std::optional<Json> arbitration;
  std::optional<std::string> receipt_id;
  bool primed = false;
  double query_duration_ms = 0.0;

  static MemoryQueryResult from_json(const Json& values);
  Json to_json() const;
  friend bool operator==(const MemoryQueryResult&, const MemoryQueryResult&) = default;
};

struct MemoryStoreRequest {
  std::string user_id;
  std::string org_id;
  std::string session_id;
  std::string content;
  std::string content_type = "text";
  std::vector<std::string> topic_tags;
  double importance = 0.5;
  MemoryTier tier = MemoryTier::kWorking;
  Json metadata = Json::object();

  static MemoryStoreRequest from_json(const Json& values);
  Json to_json() const;
  friend bool operator==(const MemoryStoreRequest&, const MemoryStoreRequest&) = default;
};

struct MemoryStoreResponse {
  std::string memory_id;
  MemoryTier tier = MemoryTier::kWorking;
  std::optional<int64_t> ttl_seconds;
  bool encrypted = false;
  std::vector<std::string> pii_detected;
  std::optional<std::string> receipt_id;

  static MemoryStoreResponse from_json(const Json& values);
  Json to_json() const;
  friend bool operator==(const MemoryStoreResponse&, const MemoryStoreResponse&) = default;
};

struct MemoryQueryRequest {
  std::string user_id;
  std::string session_id;
  std::string query_text;
  std::string task_context = "general";
  int64_t max_results = 20;
  std::vector<MemoryTier> tiers = {MemoryTier::kWorking, MemoryTier::kEpisodic,
                                   MemoryTier::kSemantic};

  static MemoryQueryRequest from_json(const Json& values);
  Json to_json() const;
  friend bool operator==(const MemoryQueryRequest&, const MemoryQueryRequest&) = default;
};

struct WorkingMemoryListResponse {
  std::string session_id;
  std::vector<WorkingMemory> memories;
  int64_t count = 0;

  static WorkingMemoryListResponse from_json(const Json& values);
  Json to_json() const;
  friend bool operator==(const WorkingMemoryListResponse&,
                         const WorkingMemoryListResponse&) = default;
};

}  // namespace korvane
