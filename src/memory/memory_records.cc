/*
 * Creates memory records and converts them, along with the store, query and list request and
 * response types, to and from JSON. new_record_stamp supplies a fresh id and creation time, which
 * the constructors move into the shared MemoryBase fields. Every from_json builds a default record
 * and reads fields over it through Fields, which checks each value's type and applies lax
 * conversions. Fields throws a ValidationError named "Record.field" on the first bad value; an
 * absent optional field keeps the record's default. Every to_json writes all fields, with null for
 * empty optionals. Lists of nested records go through read_records and records_json, which call
 * each record's own from_json and to_json.
 */
#include "memory/memory_records.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "foundation/engine.h"
#include "foundation/seams.h"

namespace korvane {

// The id comes from the engine's uuid4 and the time from the engine's wall clock. The time is
// marked as having no zone, with a zero offset, before it is stored.
RecordStamp new_record_stamp(Engine& engine) {
  DateTime now = DateTime::from_system(engine.clock().wall_now());
  now.has_zone = false;
  now.utc_offset_seconds = 0;
  return RecordStamp{engine_uuid4(engine), now};
}

// Parameters are taken by value and moved in; every other field keeps its default.
MemoryBase::MemoryBase(RecordStamp stamp, std::string user_id_, std::string org_id_,
                       std::string content_)
    : id(std::move(stamp.id)),
      user_id(std::move(user_id_)),
      org_id(std::move(org_id_)),
      content(std::move(content_)),
      created_at(stamp.created_at) {}

WorkingMemory::WorkingMemory(RecordStamp stamp, std::string user_id_, std::string org_id_,
                             std::string content_, std::string session_id_)
    : MemoryBase(std::move(stamp), std::move(user_id_), std::move(org_id_), std::move(content_)),
      session_id(std::move(session_id_)) {}

EpisodicMemory::EpisodicMemory(RecordStamp stamp, std::string user_id_, std::string org_id_,
                               std::string content_, std::string session_id_)
    : MemoryBase(std::move(stamp), std::move(user_id_), std::move(org_id_), std::move(content_)),
      session_id(std::move(session_id_)) {}

// Unlike the working and episodic kinds, a semantic memory takes no session id.
SemanticMemory::SemanticMemory(RecordStamp stamp, std::string user_id_, std::string org_id_,
                               std::string content_)
    : MemoryBase(std::move(stamp), std::move(user_id_), std::move(org_id_), std::move(content_)) {}

namespace {

// Reads named values into typed fields with the customary lax conversions (numbers between
// int and float, 0/1 and the usual words for booleans, ISO 8601 text for timestamps).
class Fields {
 public:
  // Only a reference to `values` is kept, so the Json must outlive this object. `record` prefixes
  // every error message.
  Fields(const Json& values, const char* record) : values_(values), record_(record) {
    if (!values.is_object()) throw ValidationError(std::string(record) + ": expected an object");
  }

  // The value of a present field; nullptr when absent. Required fields throw when absent.
  const Json* get(const char* name, bool required = false) const {
    // A present null is returned as a pointer, not treated as absent. The plain readers therefore
    // reject null with a type error, and only the opt_ readers turn null into an empty value.
    auto it = values_.find(name);
    if (it == values_.end()) {
      if (required) fail(name, "field required");
      return nullptr;
    }
    return &*it;
  }

  [[noreturn]] void fail(const char* name, const std::string& why) const {
    // Example message: "WorkingMemory.session_id: field required".
    throw ValidationError(std::string(record_) + "." + name + ": " + why);
  }

  // An absent optional field leaves `out` untouched, so the record's default survives.
  void text(const char* name, std::string& out, bool required = false) const {
    if (const Json* v = get(name, required)) out = as_text(name, *v);
  }
  // Three cases: absent leaves `out` as it is, null clears it, and text sets it.
  void opt_text(const char* name, std::optional<std::string>& out) const {
    if (const Json* v = get(name)) {
      if (v->is_null()) {
        out.reset();
      } else {
        out = as_text(name, *v);
      }
    }
  }
  void texts(const char* name, std::vector<std::string>& out, bool required = false) const {
    if (const Json* v = get(name, required)) {
      if (!v->is_array()) fail(name, "expected a list");
      // Items are collected in a local list and moved in only at the end, so a bad item throws
      // before `out` changes.
      std::vector<std::string> items;
      items.reserve(v->size());
      for (const auto& item : *v) items.push_back(as_text(name, item));
      out = std::move(items);
    }
  }
  void tier(const char* name, MemoryTier& out, bool required = false) const {
    if (const Json* v = get(name, required)) out = as_tier(name, *v);
  }
  // Each item must be the text name of a tier; one unknown name fails the whole list.
  void tiers(const char* name, std::vector<MemoryTier>& out) const {
    if (const Json* v = get(name)) {
      if (!v->is_array()) fail(name, "expected a list");
      std::vector<MemoryTier> items;
      items.reserve(v->size());
      for (const auto& item : *v) items.push_back(as_tier(name, item));
      out = std::move(items);
    }
  }
  void real(const char* name, double& out) const {
    if (const Json* v = get(name)) out = as_real(name, *v);
  }
  void integer(const char* name, int64_t& out, bool required = false) const {
    if (const Json* v = get(name, required)) out = as_int(name, *v);
  }
  void opt_integer(const char* name, std::optional<int64_t>& out) const {
    if (const Json* v = get(name)) {
      if (v->is_null()) {
        out.reset();
      } else {
        out = as_int(name, *v);
      }
    }
  }
  void boolean(const char* name, bool& out) const {
    if (const Json* v = get(name)) out = as_bool(name, *v);
  }
  void time(const char* name, DateTime& out, bool required = false) const {
    if (const Json* v = get(name, required)) out = as_time(name, *v);
  }
  void opt_time(const char* name, std::optional<DateTime>& out) const {
    if (const Json* v = get(name)) {
      if (v->is_null()) {
        out.reset();
      } else {
        out = as_time(name, *v);
      }
    }
  }
  // Only an object is accepted and it is copied whole; its contents are not checked.
  void map(const char* name, Json& out) const {
    if (const Json* v = get(name)) {
      if (!v->is_object()) fail(name, "expected a map");
      out = *v;
    }
  }
  // Null clears the value, an object sets it, and anything else throws.
  void opt_map(const char* name, std::optional<Json>& out) const {
    if (const Json* v = get(name)) {
      if (v->is_null()) {
        out.reset();
      } else if (v->is_object()) {
        out = *v;
      } else {
        fail(name, "expected a map");
      }
    }
  }
  // Items go through as_real, so numeric text and booleans are accepted as values. The first bad
  // item throws and leaves `out` untouched.
  void opt_vector(const char* name, std::optional<Embedding>& out) const {
    if (const Json* v = get(name)) {
      if (v->is_null()) {
        out.reset();
        return;
      }
      if (!v->is_array()) fail(name, "expected a list of floats");
      Embedding values;
      values.reserve(v->size());
      for (const auto& item : *v) values.push_back(as_real(name, item));
      out = std::move(values);
    }
  }

  std::string as_text(const char* name, const Json& v) const {
    // No conversion is made here: numbers and booleans are rejected where text is expected.
    if (!v.is_string()) fail(name, "expected text");
    return v.get<std::string>();
  }

  // Text is required first, then matched against the MemoryTier names. The error lists the
  // accepted names from enum_choices.
  MemoryTier as_tier(const char* name, const Json& v) const {
    if (std::optional<MemoryTier> t = parse<MemoryTier>(as_text(name, v))) return *t;
    fail(name, "expected one of: " + enum_choices<MemoryTier>());
  }

  double as_real(const char* name, const Json& v) const {
    // Booleans count as 1.0 and 0.0.
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
      // Text is trimmed by py_strip and must parse in full. " 2.5 " gives 2.5, while "2.5x" and ""
      // fail. A leading '+' is not accepted, because std::from_chars for floating point does not
      // take one.
      std::string s = py_strip(v.get<std::string>());
      double out = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return out;
    }
    fail(name, "expected a float");
  }

  int64_t as_int(const char* name, const Json& v) const {
    if (v.is_number_integer()) {
      // An unsigned value above the int64 maximum cannot be converted, so it gets its own error.
      if (v.is_number_unsigned() &&
          v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail(name, "integer out of range");
      }
      return v.get<int64_t>();
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      // A float is accepted only if it is whole and below 9.2e18, just under 2^63, so the cast
      // stays defined. For example, 3.0 gives 3 and 3.5 fails.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return static_cast<int64_t>(d);
      }
      fail(name, "expected an integer");
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
      std::string s = py_strip(v.get<std::string>());
      // std::from_chars does not take a leading '+', so it is dropped first. "+7" gives 7, "-7"
      // parses as is, and a bare "+" becomes empty and fails.
      if (!s.empty() && s[0] == '+') s.erase(0, 1);
      int64_t out = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return out;
    }
    fail(name, "expected an integer");
  }

  bool as_bool(const char* name, const Json& v) const {
    if (v.is_boolean()) return v.get<bool>();
    // Of the numbers, only exactly 0 and 1 convert; 2 or 0.5 fall through to the error.
    if (v.is_number()) {
      double d = v.get<double>();
      if (d == 0) return false;
      if (d == 1) return true;
    }
    if (v.is_string()) {
      // Matching ignores case and surrounding blanks, so " YES " gives true and "Off" gives false.
      std::string s = py_lower(py_strip(v.get<std::string>()));
      if (s == "1" || s == "true" || s == "t" || s == "yes" || s == "y" || s == "on") return true;
      if (s == "0" || s == "false" || s == "f" || s == "no" || s == "n" || s == "off") return false;
    }
    fail(name, "expected a boolean");
  }

  DateTime as_time(const char* name, const Json& v) const {
    // The value must be text that parse_iso accepts; anything else, including a number, fails.
    if (v.is_string()) {
      if (auto t = parse_iso(v.get<std::string>())) return *t;
    }
    fail(name, "expected an ISO 8601 timestamp");
  }

 private:
  const Json& values_;
  const char* record_;
};

Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

Json tier_list(const std::vector<MemoryTier>& tiers) {
  Json out = Json::array();
  for (MemoryTier t : tiers) out.push_back(to_string(t));
  return out;
}

// An empty optional becomes JSON null, which opt_text reads back as empty.
Json opt_text_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// An absent vector is written as null, not as an empty list, and opt_vector reads it back as
// absent.
Json vector_json(const std::optional<Embedding>& v) {
  if (!v) return nullptr;
  Json out = Json::array();
  for (double x : *v) out.push_back(x);
  return out;
}

// id, user_id, org_id, content and created_at are required; content_type, topic_tags and metadata
// keep their defaults when absent.
void read_base(const Fields& f, MemoryBase& m) {
  f.text("id", m.id, true);
  f.text("user_id", m.user_id, true);
  f.text("org_id", m.org_id, true);
  f.text("content", m.content, true);
  f.text("content_type", m.content_type);
  f.texts("topic_tags", m.topic_tags);
  f.map("metadata", m.metadata);
  f.time("created_at", m.created_at, true);
}

Json base_json(const MemoryBase& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["user_id"] = m.user_id;
  j["org_id"] = m.org_id;
  j["content"] = m.content;
  j["content_type"] = m.content_type;
  j["topic_tags"] = text_list(m.topic_tags);
  j["metadata"] = m.metadata;
  // The time is written as ISO 8601 text, which as_time reads back through parse_iso.
  j["created_at"] = iso_format(m.created_at);
  return j;
}

template <class Record>
Json records_json(const std::vector<Record>& items) {
  Json out = Json::array();
  for (const auto& r : items) out.push_back(r.to_json());
  return out;
}

// A bad item throws from that item's own from_json, so the message names the nested record type,
// not this field.
template <class Record>
void read_records(const Fields& f, const char* name, std::vector<Record>& out,
                  bool required = false) {
  if (const Json* v = f.get(name, required)) {
    if (!v->is_array()) f.fail(name, "expected a list");
    std::vector<Record> items;
    items.reserve(v->size());
    for (const auto& item : *v) items.push_back(Record::from_json(item));
    out = std::move(items);
  }
}

}  // namespace

WorkingMemory WorkingMemory::from_json(const Json& values) {
  Fields f(values, "WorkingMemory");
  // Built default and filled field by field. A missing ttl_seconds keeps its default and is not
  // derived from importance here.
  WorkingMemory m;
  read_base(f, m);
  f.text("session_id", m.session_id, true);
  f.integer("ttl_seconds", m.ttl_seconds);
  f.real("importance", m.importance);
  f.tier("tier", m.tier);
  return m;
}

Json WorkingMemory::to_json() const {
  Json j = base_json(*this);
  j["session_id"] = session_id;
  j["ttl_seconds"] = ttl_seconds;
  j["importance"] = importance;
  j["tier"] = to_string(tier);
  return j;
}

int64_t WorkingMemory::calculate_ttl() const {
  // Lifetime grows linearly from 900 s at importance 0 to 3600 s at importance 1. At importance
  // 0.5 it is 900 + 1350 = 2250 s; at 0.3333 it is 1799.91 s, truncated to 1799.
  double seconds = 900 + importance * 2700;
  // The bound keeps the cast to int64 defined. A non-finite importance throws instead of returning
  // a number.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) {
    throw ValidationError("WorkingMemory.importance: cannot compute a lifetime");
  }
  return static_cast<int64_t>(std::trunc(seconds));
}

EpisodicMemory EpisodicMemory::from_json(const Json& values) {
  Fields f(values, "EpisodicMemory");
  EpisodicMemory m;
  read_base(f, m);
  // Only session_id is required beyond the base fields; every score, flag and counter keeps its
  // default when absent.
  f.text("session_id", m.session_id, true);
  f.opt_text("encrypted_content", m.encrypted_content);
  f.opt_vector("embedding", m.embedding);
  f.texts("pii_tags", m.pii_tags);
  f.text("classification", m.classification);
  f.real("confidence_score", m.confidence_score);
  f.real("relevance_score", m.relevance_score);
  f.integer("access_count", m.access_count);
  f.opt_time("last_accessed", m.last_accessed);
  f.real("decay_rate", m.decay_rate);
  f.real("stability", m.stability);
  f.boolean("is_canary", m.is_canary);
  f.boolean("is_decayed", m.is_decayed);
  f.text("source_type", m.source_type);
  f.tier("tier", m.tier);
  f.opt_text("memgraph_node_id", m.memgraph_node_id);
  return m;
}

Json EpisodicMemory::to_json() const {
  Json j = base_json(*this);
  j["session_id"] = session_id;
  j["encrypted_content"] = opt_text_json(encrypted_content);
  j["embedding"] = vector_json(embedding);
  j["pii_tags"] = text_list(pii_tags);
  j["classification"] = classification;
  j["confidence_score"] = confidence_score;
  j["relevance_score"] = relevance_score;
  j["access_count"] = access_count;
  // An absent last_accessed is written as null, which opt_time reads back as empty.
  j["last_accessed"] = last_accessed ? Json(iso_format(*last_accessed)) : Json(nullptr);
  j["decay_rate"] = decay_rate;
  j["stability"] = stability;
  j["is_canary"] = is_canary;
  j["is_decayed"] = is_decayed;
  j["source_type"] = source_type;
  j["tier"] = to_string(tier);
  j["memgraph_node_id"] = opt_text_json(memgraph_node_id);
  return j;
}

SemanticMemory SemanticMemory::from_json(const Json& values) {
  Fields f(values, "SemanticMemory");
  SemanticMemory m;
  read_base(f, m);
  // Semantic records carry no session and no encrypted content. Their provenance is the source
  // episodic ids and count, which are read as given without being checked against each other.
  f.opt_vector("embedding", m.embedding);
  f.text("pattern_description", m.pattern_description);
  f.real("confidence_score", m.confidence_score);
  f.integer("source_episodic_count", m.source_episodic_count);
  f.texts("source_episodic_ids", m.source_episodic_ids);
  f.boolean("pii_verified_clean", m.pii_verified_clean);
  f.tier("tier", m.tier);
  f.opt_text("memgraph_node_id", m.memgraph_node_id);
  return m;
}

Json SemanticMemory::to_json() const {
  Json j = base_json(*this);
  j["embedding"] = vector_json(embedding);
  j["pattern_description"] = pattern_description;
  j["confidence_score"] = confidence_score;
  j["source_episodic_count"] = source_episodic_count;
  j["source_episodic_ids"] = text_list(source_episodic_ids);
  j["pii_verified_clean"] = pii_verified_clean;
  j["tier"] = to_string(tier);
  j["memgraph_node_id"] = opt_text_json(memgraph_node_id);
  return j;
}

MemoryQueryResult MemoryQueryResult::from_json(const Json& values) {
  Fields f(values, "MemoryQueryResult");
  MemoryQueryResult r;
  // Each list is optional and keeps its default when absent. A list that is present must hold
  // valid records of its kind.
  read_records(f, "working", r.working);
  read_records(f, "episodic", r.episodic);
  read_records(f, "semantic", r.semantic);
  f.opt_map("arbitration", r.arbitration);
  f.opt_text("receipt_id", r.receipt_id);
  f.boolean("primed", r.primed);
  f.real("query_duration_ms", r.query_duration_ms);
  return r;
}

Json MemoryQueryResult::to_json() const {
  Json j = Json::object();
  j["working"] = records_json(working);
  j["episodic"] = records_json(episodic);
  j["semantic"] = records_json(semantic);
  // An absent arbitration is written as null, so a round trip keeps it absent.
  j["arbitration"] = arbitration ? *arbitration : Json(nullptr);
  j["receipt_id"] = opt_text_json(receipt_id);
  j["primed"] = primed;
  j["query_duration_ms"] = query_duration_ms;
  return j;
}

MemoryStoreRequest MemoryStoreRequest::from_json(const Json& values) {
  Fields f(values, "MemoryStoreRequest");
  MemoryStoreRequest r;
  // The four identifying fields are required; importance, tier and metadata keep their defaults.
  f.text("user_id", r.user_id, true);
  f.text("org_id", r.org_id, true);
  f.text("session_id", r.session_id, true);
  f.text("content", r.content, true);
  f.text("content_type", r.content_type);
  f.texts("topic_tags", r.topic_tags);
  f.real("importance", r.importance);
  f.tier("tier", r.tier);
  f.map("metadata", r.metadata);
  return r;
}

Json MemoryStoreRequest::to_json() const {
  Json j = Json::object();
  j["user_id"] = user_id;
  j["org_id"] = org_id;
  j["session_id"] = session_id;
  j["content"] = content;
  j["content_type"] = content_type;
  j["topic_tags"] = text_list(topic_tags);
  j["importance"] = importance;
  j["tier"] = to_string(tier);
  j["metadata"] = metadata;
  return j;
}

MemoryStoreResponse MemoryStoreResponse::from_json(const Json& values) {
  Fields f(values, "MemoryStoreResponse");
  MemoryStoreResponse r;
  f.text("memory_id", r.memory_id, true);
  // Unlike the other records, tier is required here. ttl_seconds may be null, which leaves it
  // empty.
  f.tier("tier", r.tier, true);
  f.opt_integer("ttl_seconds", r.ttl_seconds);
  f.boolean("encrypted", r.encrypted);
  f.texts("pii_detected", r.pii_detected);
  f.opt_text("receipt_id", r.receipt_id);
  return r;
}

Json MemoryStoreResponse::to_json() const {
  Json j = Json::object();
  j["memory_id"] = memory_id;
  j["tier"] = to_string(tier);
  // An empty ttl_seconds is written as null, matching what opt_integer accepts.
  j["ttl_seconds"] = ttl_seconds ? Json(*ttl_seconds) : Json(nullptr);
  j["encrypted"] = encrypted;
  j["pii_detected"] = text_list(pii_detected);
  j["receipt_id"] = opt_text_json(receipt_id);
  return j;
}

MemoryQueryRequest MemoryQueryRequest::from_json(const Json& values) {
  Fields f(values, "MemoryQueryRequest");
  MemoryQueryRequest r;
  f.text("user_id", r.user_id, true);
  f.text("session_id", r.session_id, true);
  f.text("query_text", r.query_text, true);
  f.text("task_context", r.task_context);
  f.integer("max_results", r.max_results);
  // Each entry of the list must name a tier; an absent list keeps the default.
  f.tiers("tiers", r.tiers);
  return r;
}

Json MemoryQueryRequest::to_json() const {
  Json j = Json::object();
  j["user_id"] = user_id;
  j["session_id"] = session_id;
  j["query_text"] = query_text;
  j["task_context"] = task_context;
  j["max_results"] = max_results;
  j["tiers"] = tier_list(tiers);
  return j;
}

WorkingMemoryListResponse WorkingMemoryListResponse::from_json(const Json& values) {
  Fields f(values, "WorkingMemoryListResponse");
  WorkingMemoryListResponse r;
  f.text("session_id", r.session_id, true);
  // Both memories and count are required, and count is taken as given, not checked against the
  // list's length.
  read_records(f, "memories", r.memories, true);
  f.integer("count", r.count, true);
  return r;
}

Json WorkingMemoryListResponse::to_json() const {
  Json j = Json::object();
  j["session_id"] = session_id;
  j["memories"] = records_json(memories);
  // count is written as stored, not recomputed from the memories.
  j["count"] = count;
  return j;
}

}  // namespace korvane
