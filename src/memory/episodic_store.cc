#include "memory/episodic_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/ids.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "foundation/event_bus.h"
#include "memory/embedder.h"
#include "memory/keyword_index.h"

namespace korvane::episodic {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = get_logger("korvane.tcmg.episodic");
  return log;
}

// Rows are always read with these columns in this order (read_row depends on it).
constexpr const char* kColumns =
    "id, user_id, org_id, encrypted_content, encryption_key_ref, embedding, pii_tags, "
    "classification, topic_tags, confidence_score, relevance_score, access_count, "
    "last_accessed, decay_rate, stability, is_canary, is_decayed, source_type, created_at, "
    "session_id";

// A mapped row whose content is still encrypted: decryption waits until the row is known
// to be returned.
struct Candidate {
  EpisodicMemory memory;
  std::optional<std::string> blob;
  std::optional<std::string> key_ref;
};

bool has_vector(const std::optional<Embedding>& e) { return e && !e->empty(); }

// The JSON array of numbers the store writes, read without a general JSON parse (recall
// decodes dozens of 384-value vectors per call); anything unusual goes to the full reader.
std::optional<Embedding> parse_embedding(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const std::string& s = *text;
  Embedding out;
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  };
  bool fast = false;
  skip_ws();
  if (i < s.size() && s[i] == '[') {
    ++i;
    out.reserve(EMBEDDING_DIM);
    skip_ws();
    if (i < s.size() && s[i] == ']') {
      ++i;
      fast = true;
    } else {
      while (i < s.size()) {
        double v = 0;
        auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
        if (ec != std::errc() || end == s.data() + i) break;
        // JSON has no leading '+' or bare '.', and from_chars reads neither; 'inf'/'nan'
        // spellings are not JSON either.
        const char first = s[i];
        if (!(first == '-' || (first >= '0' && first <= '9'))) break;
        out.push_back(v);
        i = static_cast<size_t>(end - s.data());
        skip_ws();
        if (i < s.size() && s[i] == ',') {
          ++i;
          skip_ws();
          continue;
        }
        if (i < s.size() && s[i] == ']') {
          ++i;
          fast = true;
        }
        break;
      }
    }
    skip_ws();
    if (fast && i == s.size()) return out;
  }
  Json parsed;
  if (!py_loads(s, parsed) || parsed.is_null() || !parsed.is_array()) return std::nullopt;
  Embedding values;
  values.reserve(parsed.size());
  for (const auto& v : parsed) {
    if (!v.is_number()) return std::nullopt;
    values.push_back(v.get<double>());
  }
  return values;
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

// SQLite's "x or default" for numeric columns: NULL and zero read as the default.
double real_or(const Statement& st, int col, double fallback) {
  if (st.is_null(col)) return fallback;
  double v = st.real(col);
  return v == 0.0 ? fallback : v;
}

DateTime read_time(const Statement& st, int col, const char* name) {
  auto text = st.text_opt(col);
  if (text) {
    if (auto t = parse_iso(*text)) return *t;
  }
  throw ValidationError(std::string("EpisodicMemory.") + name + ": unreadable stored timestamp");
}

// Maps one row read with kColumns (in that order, possibly prefixed).
Candidate read_row(const Statement& st) {
  auto text_or = [&](int col, const char* fallback) {
    auto v = st.text_opt(col);
    return (v && !v->empty()) ? *v : std::string(fallback);
  };
  Candidate c{
      EpisodicMemory(KnownId{st.text(0)}, st.text(1), st.text(2), "", st.text_opt(19).value_or("")),
      {},
      {}};
  EpisodicMemory& m = c.memory;
  if (!st.is_null(3)) c.blob = st.blob(3);
  c.key_ref = st.text_opt(4);
  auto embedding_text = st.text_opt(5);
  if (embedding_text && *embedding_text != "null") m.embedding = parse_embedding(embedding_text);
  m.pii_tags = parse_text_list(st.text_opt(6));
  m.classification = text_or(7, "general");
  m.topic_tags = parse_text_list(st.text_opt(8));
  m.confidence_score = real_or(st, 9, 1.0);
  m.relevance_score = real_or(st, 10, 1.0);
  m.access_count = st.is_null(11) ? 0 : st.integer(11);
  if (!st.is_null(12)) m.last_accessed = read_time(st, 12, "last_accessed");
  m.decay_rate = real_or(st, 13, 0.1);
  m.stability = real_or(st, 14, 1.0);
  m.is_canary = !st.is_null(15) && st.integer(15) != 0;
  m.is_decayed = !st.is_null(16) && st.integer(16) != 0;
  m.source_type = text_or(17, "chat");
  m.created_at = read_time(st, 18, "created_at");
  return c;
}

EpisodicMemory finish(EncryptionEngine& encryption, Candidate&& c) {
  c.memory.content = decrypt_content(encryption, c.blob, c.key_ref);
  return std::move(c.memory);
}

std::string now_iso(Project& project) {
  return iso_format(DateTime::from_system(project.engine().clock().wall_now()));
}

void publish(Project& project, Json event) {
  try {
    project.engine().ext<EventBus>().publish(event);
  } catch (const std::exception& e) {
    logger()->debug("Event publish failed: {}", e.what());
  }
}

void insert_edge(Db& db, const std::string& source, const std::string& target, const char* type,
                 double strength = 1.0) {
  db.run(
      "INSERT OR IGNORE INTO memory_relationships "
      "(id, source_id, target_id, relationship_type, strength) VALUES (?, ?, ?, ?, ?)",
      uuid4(), source, target, type, strength);
}

std::string embedding_json(const std::optional<Embedding>& e) {
  if (!e) return "null";
  Json arr = Json::array();
  for (double v : *e) arr.push_back(v);
  return py_dumps(arr);
}

std::string text_list_json(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  return py_dumps(arr);
}

// Runs a statement with the given parameters and collects mapped rows.
template <class Bind>
std::vector<Candidate> fetch(Db& db, const std::string& sql, Bind&& bind) {
  auto st = db.prepare(sql);
  bind(st);
  std::vector<Candidate> out;
  while (st.step()) out.push_back(read_row(st));
  return out;
}

// Topic names whose SQLite LOWER() form equals one of `words`. memory_topics references
// topics(name), so matching against the (small) topic table first lets the hit lookup use
// the topic index instead of lower-casing every memory_topics row.
std::vector<std::string> matching_topics(Db& db, const std::vector<std::string>& words) {
  auto st = db.prepare("SELECT name FROM topics WHERE LOWER(name) IN (" +
                       sql_placeholders(words.size()) + ")");
  int i = 1;
  for (const auto& w : words) st.bind(i++, w);
  std::vector<std::string> names;
  while (st.step()) names.push_back(st.text(0));
  return names;
}

// Cost of stepping the created_at index once relative to reading one hit's row through the
// topic index (measured with bench/episodic_bench).
constexpr double kWalkCostRatio = 0.05;

std::vector<Candidate> topic_candidates(Db& db, const std::string& user_id,
                                        const std::string& query_text) {
  std::vector<std::string> words;
  for (const auto& w : py_split(query_text)) {
    if (cp_len(w) > 2) words.push_back(py_lower(w));
  }
  if (words.empty()) return {};
  const auto names = matching_topics(db, words);
  if (names.empty()) return {};

  // The newest hits, ids first: DISTINCT over whole rows with their payloads and vectors
  // would be far dearer and picks the same memories. Two equivalent plans, chosen by cost:
  // a rare topic is cheapest through the topic index (cost ~ its hits); a common one by
  // walking the newest rows until 20 hits (cost ~ 20 x rows / hits). The crossover is near
  // sqrt(ratio x 20 x rows); counting hits stops there, so the choice itself stays cheap.
  const std::string in_names = "(" + sql_placeholders(names.size()) + ")";
  const int64_t rows_estimate =
      db.query_int("SELECT MAX(rowid) FROM episodic_memories").value_or(0);
  const int64_t crossover =
      static_cast<int64_t>(std::sqrt(kWalkCostRatio * static_cast<double>(TOPIC_CANDIDATES) *
                                     static_cast<double>(rows_estimate))) +
      1;
  int64_t hits = 0;
  {
    auto st = db.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM memory_topics WHERE topic_name IN " +
                         in_names + " LIMIT ?)");
    int i = 1;
    for (const auto& n : names) st.bind(i++, n);
    st.bind(i++, crossover);
    if (st.step()) hits = st.integer(0);
  }
  std::vector<std::string> ids;
  {
    // `+em.user_id` keeps the planner off the user index, which would visit every row.
    auto st = db.prepare(
        hits < crossover
            ? "SELECT DISTINCT em.id, em.created_at FROM episodic_memories em "
              "JOIN memory_topics mt ON mt.memory_id = em.id "
              "WHERE +em.user_id = ? AND em.is_decayed = 0 AND mt.topic_name IN " +
                  in_names + " ORDER BY em.created_at DESC LIMIT ?"
            // The hits' row numbers are gathered once through the covering id index; the
            // walk down the created_at index then tests membership on the index entry and
            // reads only the rows that are hits.
            : "SELECT em.id, em.created_at FROM episodic_memories em "
              "WHERE +em.rowid IN (SELECT hit.rowid FROM memory_topics mt "
              "JOIN episodic_memories hit ON hit.id = mt.memory_id WHERE mt.topic_name IN " +
                  in_names +
                  ") AND +em.user_id = ? AND em.is_decayed = 0 "
                  "ORDER BY em.created_at DESC LIMIT ?");
    int i = 1;
    if (hits < crossover) st.bind(i++, user_id);
    for (const auto& n : names) st.bind(i++, n);
    if (hits >= crossover) st.bind(i++, user_id);
    st.bind(i++, TOPIC_CANDIDATES);
    while (st.step()) ids.push_back(st.text(0));
  }
  if (ids.empty()) return {};
  auto rows = fetch(db,
                    std::string("SELECT ") + kColumns + " FROM episodic_memories WHERE id IN (" +
                        sql_placeholders(ids.size()) + ")",
                    [&](Statement& st) {
                      int i = 1;
                      for (const auto& id : ids) st.bind(i++, id);
                    });
  std::vector<Candidate> ordered;
  ordered.reserve(rows.size());
  for (const auto& id : ids) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const Candidate& c) { return c.memory.id == id; });
    if (it != rows.end()) ordered.push_back(std::move(*it));
  }
  return ordered;
}

void set_similarity(EpisodicMemory& m, double score) { m.metadata["similarity_score"] = score; }

}  // namespace

Json TopicCluster::to_json() const {
  Json j = Json::object();
  j["topic"] = topic;
  j["count"] = count;
  Json list = Json::array();
  for (const auto& m : memories) {
    Json item = Json::object();
    item["id"] = m.id;
    item["content"] = m.content;
    item["created_at"] = m.created_at;
    list.push_back(std::move(item));
  }
  j["memories"] = std::move(list);
  return j;
}

std::string decrypt_content(EncryptionEngine& encryption, const std::optional<std::string>& blob,
                            const std::optional<std::string>& key_ref, const char* failure_label) {
  if (!blob) return "";
  const std::string& bytes = *blob;
  if (!key_ref || key_ref->empty() || *key_ref == PLAINTEXT_KEY_REF) {
    return is_valid_utf8(bytes) ? bytes : std::string();
  }
  try {
    if (!encryption.key_exists(*key_ref)) return KEY_DESTROYED_PLACEHOLDER;
    return encryption.decrypt(bytes, *key_ref);
  } catch (const std::exception& e) {
    logger()->warn("{} for key_ref={}: {}", failure_label, *key_ref, e.what());
    // A payload that fails authentication is never shown: its bytes may be damaged
    // ciphertext that merely happens to decode as text.
    return DECRYPT_FAILED_PLACEHOLDER;
  }
}

boost::asio::awaitable<std::string> store(Project& project, EpisodicMemory memory,
                                          std::function<void()> within_transaction) {
  Engine& engine = project.engine();
  memory.embedding = co_await engine.ext<EmbeddingService>().generate_embedding(memory.content);
  co_await ensure_ready(project);

  const std::string content_hash = sha256_hex(memory.content);
  Db& db = project.db();
  EncryptionEngine& encryption = get_encryption_engine(project);
  keyword::KeywordIndex& index = project.ext<keyword::KeywordIndex>();
  {
    // Row, key, topics, session/topic edges and the keyword entry commit together or not
    // at all.
    Transaction tx(db);
    PendingKey key = encryption.create_persisted_key("memory");
    const std::string blob = encryption.encrypt(memory.content, key.ref());
    db.run(
        "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
        "encryption_key_ref, embedding, content_hash, pii_tags, classification, topic_tags, "
        "confidence_score, relevance_score, access_count, decay_rate, stability, is_canary, "
        "is_decayed, source_type, session_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        memory.id, memory.user_id, memory.org_id, Blob{blob}, key.ref(),
        embedding_json(memory.embedding), content_hash, text_list_json(memory.pii_tags),
        memory.classification, text_list_json(memory.topic_tags), memory.confidence_score,
        memory.relevance_score, memory.access_count, memory.decay_rate, memory.stability,
        memory.is_canary, memory.is_decayed, memory.source_type, memory.session_id,
        iso_format(memory.created_at), now_iso(project));

    for (const auto& tag : memory.topic_tags) {
      db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", tag);
      db.run("INSERT OR IGNORE INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", memory.id,
             tag);
    }

    std::optional<std::string> previous;
    {
      auto st = db.prepare(
          "SELECT id FROM episodic_memories WHERE session_id = ? AND id != ? "
          "ORDER BY created_at DESC LIMIT 1");
      st.bind_all(memory.session_id, memory.id);
      if (st.step()) previous = st.text(0);
    }
    if (previous) {
      insert_edge(db, *previous, memory.id, FOLLOWED_BY);
      insert_edge(db, *previous, memory.id, SAME_SESSION);
    }

    if (!memory.topic_tags.empty()) {
      std::vector<std::string> related;
      {
        auto st = db.prepare(
            "SELECT DISTINCT mt.memory_id FROM memory_topics mt "
            "JOIN episodic_memories em ON em.id = mt.memory_id "
            "WHERE mt.topic_name IN (" +
            sql_placeholders(memory.topic_tags.size()) +
            ") AND mt.memory_id != ? AND em.user_id = ?");
        int i = 1;
        for (const auto& tag : memory.topic_tags) st.bind(i++, tag);
        st.bind(i++, memory.id);
        st.bind(i++, memory.user_id);
        while (st.step()) related.push_back(st.text(0));
      }
      for (const auto& other : related) insert_edge(db, memory.id, other, SAME_TOPIC);
    }
    if (index.enabled()) index.index_memory(memory.id, memory.content, memory.topic_tags);
    if (within_transaction) within_transaction();
    tx.commit();
    key.keep();
  }
  if (index.enabled()) {
    index.settle();
    index.start_background_indexing();
  }

  if (has_vector(memory.embedding)) {
    std::vector<std::pair<std::string, double>> similar;
    {
      // `+user_id` keeps the planner on the created_at index (newest first, stop at 50)
      // instead of sorting every row of the user.
      auto st = db.prepare(
          "SELECT id, embedding FROM episodic_memories WHERE +user_id = ? AND id != ? "
          "AND is_decayed = 0 AND embedding IS NOT NULL ORDER BY created_at DESC LIMIT ?");
      st.bind_all(memory.user_id, memory.id, SIMILARITY_CANDIDATES);
      while (st.step()) {
        auto other = parse_embedding(st.text_opt(1));
        if (!has_vector(other)) continue;
        const double sim = cosine_similarity(*memory.embedding, *other);
        if (sim >= SIMILARITY_THRESHOLD) similar.emplace_back(st.text(0), sim);
      }
    }
    if (!similar.empty()) {
      Transaction tx(db);
      for (const auto& [other, sim] : similar) {
        insert_edge(db, memory.id, other, RELATED_TO, sim);
      }
      tx.commit();
      logger()->debug("Created {} RELATED_TO edges for memory {}", similar.size(), memory.id);
    }
  }

  Json event = Json::object();
  event["type"] = "memory_stored";
  event["tier"] = "episodic";
  event["memory_id"] = memory.id;
  event["user_id"] = memory.user_id;
  event["session_id"] = memory.session_id;
  event["topic"] = memory.topic_tags.empty() ? std::string("general") : memory.topic_tags[0];
  event["classification"] = memory.classification;
  event["timestamp"] = now_iso(project);
  publish(project, std::move(event));

  logger()->debug("Stored episodic memory {} for user {}", memory.id, memory.user_id);
  co_return memory.id;
}

boost::asio::awaitable<std::vector<EpisodicMemory>> query(Project& project, std::string user_id,
                                                          std::string query_text, int64_t limit,
                                                          double min_relevance) {
  std::vector<EpisodicMemory> results;
  if (limit > 0) {
    Engine& engine = project.engine();
    const auto query_embedding =
        co_await engine.ext<EmbeddingService>().generate_embedding(query_text);
    co_await ensure_ready(project);
    Db& db = project.db();

    // `+user_id` and `+relevance_score` keep the planner on the created_at index: walk the
    // newest rows and stop after 2 * limit instead of sorting all of the user's rows.
    auto recent = fetch(db,
                        std::string("SELECT ") + kColumns +
                            " FROM episodic_memories WHERE +user_id = ? AND is_decayed = 0 "
                            "AND +relevance_score >= ? ORDER BY created_at DESC LIMIT ?",
                        [&](Statement& st) { st.bind_all(user_id, min_relevance, 2 * limit); });
    const bool query_has_vector = has_vector(query_embedding);
    for (auto& c : recent) {
      if (query_has_vector && has_vector(c.memory.embedding)) {
        set_similarity(c.memory, cosine_similarity(*c.memory.embedding, *query_embedding));
      }
    }
    auto score_of = [](const Candidate& c) {
      auto it = c.memory.metadata.find("similarity_score");
      return it == c.memory.metadata.end() ? 0.0 : it->get<double>();
    };
    std::stable_sort(recent.begin(), recent.end(), [&](const Candidate& a, const Candidate& b) {
      return score_of(a) > score_of(b);
    });

    auto topical = topic_candidates(db, user_id, query_text);

    // Keyword candidates from the whole history, once the index covers it.
    keyword::KeywordIndex& index = project.ext<keyword::KeywordIndex>();
    bool use_index = false;
    if (index.enabled()) {
      if (index.complete()) {
        use_index = true;
      } else {
        index.start_background_indexing();
      }
    }
    std::unordered_map<std::string, double> text_scores;
    std::vector<Candidate> indexed;
    if (use_index) {
      const auto hits = index.search(
          query_text, static_cast<size_t>(std::min(INDEX_CANDIDATE_FACTOR * limit,
                                                   MAX_INDEX_CANDIDATES)));
      if (!hits.empty()) {
        for (const auto& h : hits) text_scores.emplace(h.memory_id, h.score);
        auto rows = fetch(db,
                          std::string("SELECT ") + kColumns +
                              " FROM episodic_memories WHERE id IN (" +
                              sql_placeholders(hits.size()) +
                              ") AND user_id = ? AND is_decayed = 0",
                          [&](Statement& st) {
                            int i = 1;
                            for (const auto& h : hits) st.bind(i++, h.memory_id);
                            st.bind(i, user_id);
                          });
        // Best text score first, so ties in the final ranking keep the index's order.
        for (const auto& h : hits) {
          auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const Candidate& c) { return c.memory.id == h.memory_id; });
          if (it != rows.end()) indexed.push_back(std::move(*it));
        }
      }
    }

    std::vector<Candidate> merged;
    merged.reserve(recent.size() + topical.size() + indexed.size());
    std::unordered_set<std::string> seen;
    for (auto* group : {&recent, &topical, &indexed}) {
      for (auto& c : *group) {
        if (seen.insert(c.memory.id).second) merged.push_back(std::move(c));
      }
    }
    for (auto& c : merged) {
      if (has_vector(c.memory.embedding)) {
        set_similarity(c.memory, query_embedding
                                     ? cosine_similarity(*c.memory.embedding, *query_embedding)
                                     : 0.0);
      }
    }
    double best_text = 0;
    for (const auto& [id, score] : text_scores) best_text = std::max(best_text, score);
    const auto& weights = engine.ext<keyword::IndexingOptions>();
    auto rank_of = [&](const Candidate& c) {
      auto it = c.memory.metadata.find("similarity_score");
      if (!use_index) {
        const double sim = it == c.memory.metadata.end() ? 0.5 : it->get<double>();
        return sim * c.memory.relevance_score;
      }
      double text = 0;
      if (best_text > 0) {
        auto t = text_scores.find(c.memory.id);
        if (t != text_scores.end()) text = t->second / best_text;
      }
      const double r =
          1.0 - weights.relevance_weight + weights.relevance_weight * c.memory.relevance_score;
      if (query_has_vector && it != c.memory.metadata.end()) {
        return r * (weights.text_base + (1.0 - SIMILARITY_WEIGHT) * text +
                    SIMILARITY_WEIGHT * it->get<double>());
      }
      return r * (weights.text_base + text);
    };
    std::vector<std::pair<double, size_t>> order;
    order.reserve(merged.size());
    for (size_t i = 0; i < merged.size(); ++i) order.emplace_back(rank_of(merged[i]), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (order.size() > static_cast<size_t>(limit)) order.resize(static_cast<size_t>(limit));

    EncryptionEngine& encryption = get_encryption_engine(project);
    results.reserve(order.size());
    for (const auto& [score, index] : order) {
      results.push_back(finish(encryption, std::move(merged[index])));
    }

    if (!results.empty()) {
      // One commit for all reinforcements when the caller has none open.
      std::optional<Transaction> tx;
      if (!db.in_transaction()) tx.emplace(db);
      for (const auto& m : results) update_access(project, m.id);
      if (tx) tx->commit();
    }
  }

  Json event = Json::object();
  event["type"] = "memory_queried";
  event["tier"] = "episodic";
  event["user_id"] = user_id;
  event["query"] = query_text;
  event["results_count"] = results.size();
  event["timestamp"] = now_iso(project);
  publish(project, std::move(event));
  co_return results;
}

boost::asio::awaitable<std::optional<EpisodicMemory>> get(Project& project, std::string memory_id) {
  co_await ensure_ready(project);
  auto rows = fetch(project.db(),
                    std::string("SELECT ") + kColumns + " FROM episodic_memories WHERE id = ?",
                    [&](Statement& st) { st.bind_all(memory_id); });
  if (rows.empty()) co_return std::nullopt;
  co_return finish(get_encryption_engine(project), std::move(rows.front()));
}

boost::asio::awaitable<std::vector<EpisodicMemory>> get_related(Project& project,
                                                                std::string memory_id,
                                                                int64_t depth) {
  co_await ensure_ready(project);
  auto rows = fetch(
      project.db(),
      std::string("WITH RECURSIVE related(memory_id, level) AS ("
                  " SELECT CASE WHEN source_id = ?1 THEN target_id ELSE source_id END, 1"
                  " FROM memory_relationships"
                  " WHERE (source_id = ?1 OR target_id = ?1) AND relationship_type IN (?3, ?4)"
                  " UNION"
                  " SELECT CASE WHEN r.source_id = related.memory_id THEN r.target_id"
                  " ELSE r.source_id END, related.level + 1"
                  " FROM memory_relationships r JOIN related"
                  " ON r.source_id = related.memory_id OR r.target_id = related.memory_id"
                  " WHERE related.level < ?2 AND r.relationship_type IN (?3, ?4))"
                  " SELECT ") +
          kColumns +
          " FROM episodic_memories WHERE id IN (SELECT memory_id FROM related)"
          " AND id != ?1 AND is_decayed = 0 LIMIT ?5",
      [&](Statement& st) { st.bind_all(memory_id, depth, RELATED_TO, SAME_TOPIC, MAX_RELATED); });
  EncryptionEngine& encryption = get_encryption_engine(project);
  std::vector<EpisodicMemory> out;
  out.reserve(rows.size());
  for (auto& c : rows) out.push_back(finish(encryption, std::move(c)));
  co_return out;
}

void update_access(Project& project, const std::string& memory_id) {
  const std::string now = now_iso(project);
  project.db().run(
      "UPDATE episodic_memories SET access_count = access_count + 1, last_accessed = ?, "
      "stability = MIN(stability + 0.1, 3.0), updated_at = ? WHERE id = ?",
      now, now, memory_id);
}

boost::asio::awaitable<std::vector<TopicCluster>> find_topic_clusters(Project& project,
                                                                      std::string user_id) {
  co_await ensure_ready(project);
  Db& db = project.db();
  std::vector<TopicCluster> clusters;
  {
    auto st = db.prepare(
        "SELECT mt.topic_name, COUNT(*) as cnt FROM memory_topics mt "
        "JOIN episodic_memories em ON em.id = mt.memory_id "
        "WHERE em.user_id = ? AND em.is_decayed = 0 "
        "GROUP BY mt.topic_name HAVING COUNT(*) >= 3 ORDER BY cnt DESC");
    st.bind_all(user_id);
    while (st.step()) {
      TopicCluster c;
      c.topic = st.text(0);
      c.count = st.integer(1);
      clusters.push_back(std::move(c));
    }
  }
  EncryptionEngine& encryption = get_encryption_engine(project);
  for (auto& cluster : clusters) {
    auto st = db.prepare(
        "SELECT em.id, em.encrypted_content, em.encryption_key_ref, em.created_at "
        "FROM episodic_memories em JOIN memory_topics mt ON mt.memory_id = em.id "
        "WHERE mt.topic_name = ? AND em.user_id = ? AND em.is_decayed = 0 "
        "ORDER BY em.created_at DESC");
    st.bind_all(cluster.topic, user_id);
    while (st.step()) {
      std::optional<std::string> blob;
      if (!st.is_null(1)) blob = st.blob(1);
      cluster.memories.push_back(ClusterMemory{st.text(0),
                                               decrypt_content(encryption, blob, st.text_opt(2)),
                                               st.text_opt(3).value_or("")});
    }
  }
  co_return clusters;
}

boost::asio::awaitable<std::vector<EpisodicMemory>> get_user_memories(
    Project& project, std::string user_id, std::string tier, int64_t limit, double min_relevance) {
  std::vector<EpisodicMemory> out;
  if (limit <= 0) co_return out;
  co_await ensure_ready(project);
  auto rows = fetch(project.db(),
                    std::string("SELECT ") + kColumns +
                        " FROM episodic_memories WHERE user_id = ? AND is_decayed = 0 "
                        "AND relevance_score >= ? "
                        "ORDER BY relevance_score DESC, created_at DESC LIMIT ?",
                    [&](Statement& st) { st.bind_all(user_id, min_relevance, limit); });
  EncryptionEngine& encryption = get_encryption_engine(project);
  out.reserve(rows.size());
  for (auto& c : rows) out.push_back(finish(encryption, std::move(c)));
  co_return out;
}

}  // namespace korvane::episodic
