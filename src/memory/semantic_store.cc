#include "memory/semantic_store.h"

#include <algorithm>
#include <charconv>

#include "base/errors.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "foundation/events.h"
#include "memory/embedder.h"
#include "memory/episodic_store.h"

namespace korvane::semantic {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = get_logger("korvane.tcmg.semantic");
  return log;
}

// Rows are always read with these columns in this order (read_row depends on it).
constexpr const char* kColumns =
    "id, org_id, user_id, encrypted_content, encryption_key_ref, embedding, "
    "pattern_description, confidence_score, source_episodic_count, source_episodic_ids, "
    "pii_verified_clean, created_at";

bool has_vector(const std::optional<Embedding>& e) { return e && !e->empty(); }

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string json_text(const Json& value) { return py_dumps(value); }

std::string embedding_json(const std::optional<Embedding>& e) {
  if (!e) return "null";
  Json arr = Json::array();
  for (double v : *e) arr.push_back(v);
  return py_dumps(arr);
}

std::vector<std::string> parse_text_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  Json parsed;
  if (!py_loads(*text, parsed) || !parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A mapped row whose content is still encrypted.
struct Candidate {
  SemanticMemory memory;
  std::optional<std::string> blob;
  std::optional<std::string> key_ref;
};

Candidate read_row(const Statement& st) {
  auto user = st.text_opt(2);
  Candidate c{SemanticMemory(user.value_or(""), st.text(1), ""), {}, {}};
  SemanticMemory& m = c.memory;
  m.id = st.text(0);
  if (!st.is_null(3)) c.blob = st.blob(3);
  c.key_ref = st.text_opt(4);
  if (auto e = st.text_opt(5)) m.embedding = parse_embedding(*e);
  m.pattern_description = st.text_opt(6).value_or("");
  double confidence = st.is_null(7) ? 0.0 : st.real(7);
  m.confidence_score = confidence == 0.0 ? 1.0 : confidence;
  m.source_episodic_count = st.is_null(8) ? 0 : st.integer(8);
  m.source_episodic_ids = parse_text_list(st.text_opt(9));
  m.pii_verified_clean = !st.is_null(10) && st.integer(10) != 0;
  auto created = st.text_opt(11);
  std::optional<DateTime> t = created ? parse_iso(*created) : std::nullopt;
  if (!t) throw ValidationError("SemanticMemory.created_at: unreadable stored timestamp");
  m.created_at = *t;
  return c;
}

std::vector<Candidate> fetch(Statement& st) {
  std::vector<Candidate> rows;
  while (st.step()) rows.push_back(read_row(st));
  return rows;
}

std::vector<SemanticMemory> finish(Project& project, std::vector<Candidate> rows) {
  EncryptionEngine& encryption = get_encryption_engine(project);
  std::vector<SemanticMemory> out;
  out.reserve(rows.size());
  for (auto& c : rows) {
    c.memory.content = decrypt_content(encryption, c.blob, c.key_ref);
    out.push_back(std::move(c.memory));
  }
  return out;
}

}  // namespace

std::optional<Embedding> parse_embedding(std::string_view text) {
  Embedding out;
  size_t i = 0;
  const size_t n = text.size();
  auto skip = [&] {
    while (i < n && is_json_space(text[i])) ++i;
  };
  skip();
  if (i < n && text[i] == '[') {
    ++i;
    skip();
    bool ok = false;
    if (i < n && text[i] == ']') {
      ++i;
      ok = true;
    } else {
      out.reserve(384);
      while (i < n) {
        // JSON numbers start with '-' or a digit; from_chars would also take "inf"/"nan".
        if (!(text[i] == '-' || (text[i] >= '0' && text[i] <= '9'))) break;
        double v = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + n, v);
        if (ec != std::errc()) break;
        out.push_back(v);
        i = static_cast<size_t>(end - text.data());
        skip();
        if (i < n && text[i] == ',') {
          ++i;
          skip();
          continue;
        }
        if (i < n && text[i] == ']') {
          ++i;
          ok = true;
        }
        break;
      }
    }
    skip();
    if (ok && i == n) return out;
  }
  // Anything else (JSON null, NaN spellings, odd layouts) goes through the full reader.
  Json parsed;
  if (!py_loads(text, parsed) || !parsed.is_array()) return std::nullopt;
  Embedding values;
  values.reserve(parsed.size());
  for (const auto& v : parsed) {
    if (!v.is_number()) return std::nullopt;
    values.push_back(v.get<double>());
  }
  return values;
}

std::string decrypt_content(EncryptionEngine& encryption, const std::optional<std::string>& blob,
                            const std::optional<std::string>& key_ref) {
  return episodic::decrypt_content(encryption, blob, key_ref, "Semantic decrypt failed");
}

boost::asio::awaitable<std::string> store(Project& project, SemanticMemory memory) {
  Engine& engine = project.engine();
  std::string embedded_text = memory.pattern_description + " " + memory.content;
  memory.embedding =
      co_await engine.ext<EmbeddingService>().generate_embedding(std::move(embedded_text));
  co_await ensure_ready(project);

  Db& db = project.db();
  EncryptionEngine& encryption = get_encryption_engine(project);
  const std::string now = iso_format(DateTime::from_system(engine.clock().wall_now()));
  {
    // Row, key and topics commit together or not at all.
    Transaction tx(db);
    PendingKey key = encryption.create_persisted_key("memory");
    const std::string blob = encryption.encrypt(memory.content, key.ref());
    Json ids = Json::array();
    for (const auto& id : memory.source_episodic_ids) ids.push_back(id);
    db.run(
        "INSERT INTO semantic_memories (id, org_id, user_id, encrypted_content, "
        "encryption_key_ref, embedding, pattern_description, confidence_score, "
        "source_episodic_count, source_episodic_ids, pii_verified_clean, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        memory.id, memory.org_id, memory.user_id, Blob{blob}, key.ref(),
        embedding_json(memory.embedding), memory.pattern_description, memory.confidence_score,
        memory.source_episodic_count, json_text(ids), memory.pii_verified_clean ? 1 : 0,
        iso_format(memory.created_at), now);
    for (const auto& tag : memory.topic_tags) {
      db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", tag);
      db.run("INSERT OR IGNORE INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", memory.id,
             tag);
    }
    tx.commit();
    key.keep();
  }

  publish_event(engine, event_type::MEMORY_STORED,
                Json{{"tier", "semantic"},
                     {"memory_id", memory.id},
                     {"user_id", memory.user_id},
                     {"org_id", memory.org_id},
                     {"pattern", memory.pattern_description},
                     {"confidence", memory.confidence_score},
                     {"source_count", memory.source_episodic_count},
                     {"timestamp", now}},
                EventTime::given);
  logger()->info("Stored semantic memory {}: {}", memory.id, memory.pattern_description);
  co_return memory.id;
}

boost::asio::awaitable<std::vector<SemanticMemory>> query(Project& project, std::string org_id,
                                                          std::optional<std::string> user_id,
                                                          std::string query_text, int64_t limit) {
  std::vector<SemanticMemory> out;
  if (limit <= 0) co_return out;
  std::optional<Embedding> query_embedding =
      co_await project.engine().ext<EmbeddingService>().generate_embedding(query_text);
  co_await ensure_ready(project);

  std::vector<Candidate> rows;
  {
    Db& db = project.db();
    if (user_id) {
      auto st = db.prepare(std::string("SELECT ") + kColumns +
                           " FROM semantic_memories WHERE org_id = ? AND (user_id = ? OR "
                           "user_id IS NULL) ORDER BY created_at DESC LIMIT ?");
      st.bind_all(org_id, *user_id, limit * 3);
      rows = fetch(st);
    } else {
      auto st = db.prepare(std::string("SELECT ") + kColumns +
                           " FROM semantic_memories WHERE org_id = ? "
                           "ORDER BY created_at DESC LIMIT ?");
      st.bind_all(org_id, limit * 3);
      rows = fetch(st);
    }
  }

  struct Scored {
    Candidate row;
    double score;
  };
  std::vector<Scored> scored;
  scored.reserve(rows.size());
  for (auto& c : rows) {
    double score = 0.0;
    if (has_vector(query_embedding) && has_vector(c.memory.embedding)) {
      score = cosine_similarity(query_embedding, c.memory.embedding);
      c.memory.metadata["similarity_score"] = score;
    }
    scored.push_back({std::move(c), score});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (scored.size() > static_cast<size_t>(limit)) {
    scored.erase(scored.begin() + limit, scored.end());
  }

  std::vector<Candidate> kept;
  kept.reserve(scored.size());
  for (auto& s : scored) kept.push_back(std::move(s.row));
  co_return finish(project, std::move(kept));
}

boost::asio::awaitable<std::vector<SemanticMemory>> get_user_profile(Project& project,
                                                                     std::string user_id) {
  co_await ensure_ready(project);
  auto st = project.db().prepare(std::string("SELECT ") + kColumns +
                                 " FROM semantic_memories WHERE user_id = ? "
                                 "ORDER BY confidence_score DESC");
  st.bind_all(user_id);
  std::vector<Candidate> rows = fetch(st);
  co_return finish(project, std::move(rows));
}

}  // namespace korvane::semantic
