/*
 * Implements the global pool on top of two databases: each project's own SQLite file and the
 * engine's shared global one. The write paths (pin_episodic_to_global, promote_to_global, and
 * sync_all_local and hand_off_promoted_pattern, which both call promote_to_global) each read one
 * local row and insert one global row inside a Transaction. The read paths (rank_global_pool,
 * query_global_pool, get_global_stats, get_lineage) go through open_global and answer empty or
 * not-found when the global database cannot be opened. Promotions also copy the memory's topic
 * rows and publish an event only after the commit.
 */
#include "inheritance/global_pool.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "admission/pii_airlock.h"
#include "base/errors.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/secrets.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "foundation/events.h"
#include "foundation/seams.h"
#include "memory/embedder.h"
#include "memory/memory_rows.h"
#include "memory/semantic_store.h"

namespace korvane {

namespace {

// SQLite's own words for a failed statement ("UNIQUE constraint failed: ..."), without the
// call-site prefix our SQLite layer adds.
std::string sqlite_reason(const SqliteError& e) {
  // Only the first matching prefix is removed: "step: UNIQUE constraint failed: x" becomes "UNIQUE
  // constraint failed: x", and a text without any of the prefixes is returned whole.
  std::string_view text = e.what();
  for (std::string_view prefix : {"step: ", "bind: ", "prepare: "}) {
    if (text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
  }
  return std::string(text);
}

// These three helpers turn a SQL NULL column into JSON null, so an answer always keeps the key and
// carries null instead of a typed value.
Json text_or_null(const Statement& st, int i) {
  if (st.is_null(i)) return nullptr;
  return st.text(i);
}

Json int_or_null(const Statement& st, int i) {
  if (st.is_null(i)) return nullptr;
  return st.integer(i);
}

Json real_or_null(const Statement& st, int i) {
  if (st.is_null(i)) return nullptr;
  return st.real(i);
}

// "<name>" or, when there is none, the first 8 characters of the hash and "...".
std::string display_name(const std::optional<std::string>& name, const std::string& hash) {
  // An empty name counts as missing: a name of "" with hash "a1b2c3d4e5f6" gives "a1b2c3d4...".
  if (name && !name->empty()) return *name;
  return cp_cut(hash, 8) + "...";
}

// Query words of the keyword path: white-space-separated words longer than two characters,
// lower-cased, each once.
std::vector<std::string> query_words(const std::string& query_text) {
  // "Fix the DB lock lock" splits into six words; "DB" is dropped as too short, and the second
  // "lock" is dropped as a repeat, which leaves ["fix", "the", "lock"]. The set only filters
  // repeats, so first-appearance order is kept.
  std::set<std::string> seen;
  std::vector<std::string> words;
  for (const auto& w : py_split(query_text)) {
    if (cp_len(w) <= 2) continue;
    std::string lw = py_lower(w);
    if (seen.insert(lw).second) words.push_back(std::move(lw));
  }
  return words;
}

// Opens the global database, or nothing when it cannot be opened (read paths degrade).
Db* open_global(Engine& engine) {
  // Only Error is caught; any other exception still propagates. The pointer refers to the engine's
  // own database, and the caller does not own it.
  try {
    return &engine.get_global_db();
  } catch (const Error& e) {
    named_logger<"korvane.inheritance.engine">()->warn("Global DB not available: {}", e.what());
    return nullptr;
  }
}

// Returns an empty list when the memory has no topic rows.
std::vector<std::string> global_topics(Db& db, const std::string& global_id) {
  std::vector<std::string> topics;
  auto st = db.prepare("SELECT topic_name FROM global_memory_topics WHERE memory_id = ?");
  st.bind_all(global_id);
  while (st.step()) topics.push_back(st.text(0));
  return topics;
}

}  // namespace

Json pin_episodic_to_global(Project& project, const std::string& episodic_memory_id,
                            const std::optional<std::string>& project_name,
                            const std::optional<std::string>& pattern_description) {
  std::string source_id, org_id, ciphertext, key_ref;
  std::optional<std::string> user_id, created_at;
  double confidence = 0.95;
  {
    auto st = project.db().prepare(std::string("SELECT ") + rows::EPISODIC_COLUMNS +
                                   " FROM episodic_memories WHERE id = ?");
    st.bind_all(episodic_memory_id);
    if (!st.step()) return Json{{"status", "skipped"}, {"reason", "episodic not found"}};
    rows::EpisodicRow row = rows::read_episodic_row(st);
    source_id = std::move(row.id);
    org_id = std::move(row.org_id);
    user_id = std::move(row.user_id);
    ciphertext = row.encrypted_content.value_or("");
    key_ref = row.encryption_key_ref.value_or("");
    const double stored = row.confidence_score.value_or(0.0);
    // The stored confidence acts as a floor of 0.95. NULL or 0.0 gives 0.95, 0.8 gives 0.95, and
    // 0.97 stays 0.97.
    confidence = std::max(stored == 0.0 ? 0.95 : stored, 0.95);
    created_at = std::move(row.created_at);
  }
  // A missing or empty source timestamp is replaced with now, so the pooled created_at is never
  // empty.
  if (!created_at || created_at->empty()) created_at = engine_now_iso(project.engine());
  std::string description = pattern_description && !pattern_description->empty()
                                ? *pattern_description
                                : std::string("(global pin)");
  // Every project reads the pooled description in the clear: the airlock screens it first.
  // Personal data is redacted to its type tokens, and the row is marked clean only when the
  // text had none; a text still holding personal data after redaction is not pinned.
  const admission::PIIDetectionResult screened = admission::detect_pii(description);
  if (screened.pii_found) {
    description = admission::strip_pii(description);
    if (admission::detect_pii(description).pii_found) {
      return Json{{"status", "skipped"},
                  {"reason", "personal data that the airlock cannot redact"},
                  {"pii_types", screened.pii_types}};
    }
    // A credential stays in its project even encrypted: the pool gets no copy of the payload.
    if (has_secret_tag(screened.pii_types)) {
      ciphertext.clear();
      key_ref.clear();
    }
  }

  // Unlike the read paths, this does not go through open_global, so a global database that cannot
  // be opened throws out of the pin.
  Db& global = project.engine().get_global_db();
  std::string global_id = engine_uuid4(project.engine());
  try {
    Transaction tx(global);
    // The pinned row has no embedding, so rank_global_pool always scores it through the keyword
    // path, even when the query has a vector. Its original confidence equals its confidence
    // because no tax applies. The row is marked clean (1) only when the first screen found
    // nothing.
    global.run(
        "INSERT INTO global_semantic_memories (id, source_project_hash, source_project_name, "
        "source_memory_id, org_id, user_id, encrypted_content, encryption_key_ref, embedding, "
        "pattern_description, confidence_score, original_confidence, source_episodic_count, "
        "pii_verified_clean, inheritance_depth, inherited_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, 1, ?, 1, ?, ?)",
        global_id, project.hash(), project_name.value_or(""), source_id, org_id, user_id,
        Blob{ciphertext}, key_ref, description, confidence, confidence,
        static_cast<int64_t>(screened.pii_found ? 0 : 1),
        engine_now_iso(project.engine()), *created_at);
    tx.commit();
  } catch (const SqliteError& e) {
    // Every insert failure, including a second pin of the same memory, becomes an error answer
    // here. promote_to_global throws in that case instead.
    return Json{{"status", "error"}, {"reason", sqlite_reason(e)}};
  }
  named_logger<"korvane.inheritance.engine">()->info(
      "Pinned episodic to global: {}... -> {}... (project {})", cp_cut(source_id, 8),
      cp_cut(global_id, 8), cp_cut(project.hash(), 8));
  Json pinned{{"status", "pinned"},
              {"global_id", global_id},
              {"source_episodic_id", source_id},
              {"confidence", confidence}};
  // These are the types found before redaction, which is why a redacted description is reported
  // even though its row is stored.
  if (screened.pii_found) pinned["pii_redacted"] = screened.pii_types;
  return pinned;
}

Json promote_to_global(Project& project, const std::string& semantic_memory_id,
                       const std::string& project_name, const InheritancePolicy* policy) {
  // default_policy lives in this frame, so `policy` stays valid for the whole call whichever
  // branch is taken.
  InheritancePolicy default_policy;
  if (!policy) {
    default_policy = get_default_policy(project.engine().get_settings());
    policy = &default_policy;
  }
  Db& local = project.db();
  std::string source_id, org_id, ciphertext, key_ref;
  std::optional<std::string> user_id, embedding, description, created_at;
  std::optional<int64_t> episodic_count;
  double confidence = 0.0;
  bool pii_clean = false;
  {
    auto st = local.prepare(std::string("SELECT ") + rows::SEMANTIC_COLUMNS +
                            " FROM semantic_memories WHERE id = ?");
    st.bind_all(semantic_memory_id);
    if (!st.step()) return Json{{"status", "skipped"}, {"reason", "Memory not found"}};
    rows::SemanticRow row = rows::read_semantic_row(st);
    source_id = std::move(row.id);
    org_id = std::move(row.org_id);
    user_id = std::move(row.user_id);
    ciphertext = row.encrypted_content.value_or("");
    key_ref = row.encryption_key_ref.value_or("");
    embedding = std::move(row.embedding);
    description = std::move(row.pattern_description);
    // A NULL confidence reaches the gate as 0.0, and a NULL clean flag reaches it as false.
    confidence = row.confidence_score.value_or(0.0);
    episodic_count = row.source_episodic_count;
    pii_clean = row.pii_verified_clean.value_or(0) != 0;
    created_at = std::move(row.created_at);
  }

  // Topics are read before the gate because should_promote_to_global takes them into account.
  std::vector<std::string> topics;
  {
    auto tq = local.prepare("SELECT topic_name FROM memory_topics WHERE memory_id = ?");
    tq.bind_all(semantic_memory_id);
    while (tq.step()) topics.push_back(tq.text(0));
  }

  PromotionDecision decision = should_promote_to_global(confidence, pii_clean, topics, *policy);
  if (!decision.qualifies) return Json{{"status", "skipped"}, {"reason", decision.reason}};
  // The 1 is the inheritance depth, which is also stored as inheritance_depth in the insert below.
  double inherited = calculate_inherited_confidence(confidence, 1, *policy);

  Db& global = project.engine().get_global_db();
  std::string global_id = engine_uuid4(project.engine());
  {
    // The row and its topics are written under one transaction and committed together. An early
    // return or a throw leaves the transaction uncommitted.
    Transaction tx(global);
    try {
      global.run(
          "INSERT INTO global_semantic_memories (id, source_project_hash, "
          "source_project_name, source_memory_id, org_id, user_id, encrypted_content, "
          "encryption_key_ref, embedding, pattern_description, confidence_score, "
          "original_confidence, source_episodic_count, pii_verified_clean, inheritance_depth, "
          "inherited_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?, ?)",
          global_id, project.hash(), project_name, source_id, org_id, user_id, Blob{ciphertext},
          key_ref, embedding, description, inherited, confidence, episodic_count,
          engine_now_iso(project.engine()),
          created_at);
    } catch (const SqliteError& e) {
      // Only the (project, memory) pair makes a promotion a repeat; any other constraint
      // failure, even a unique one, is a real error.
      if (!e.is_unique_violation() ||
          !global.query_int("SELECT 1 FROM global_semantic_memories "
                            "WHERE source_project_hash = ? AND source_memory_id = ?",
                            project.hash(), source_id)) {
        // `throw;` rethrows the original SqliteError unchanged when the failure is not a duplicate
        // of this (project, memory) pair.
        throw;
      }
      return Json{{"status", "already_promoted"}, {"source_memory_id", source_id}};
    }
    // INSERT OR IGNORE keeps a topic that is already linked, or listed twice, from failing the
    // whole transaction.
    for (const auto& topic : topics) {
      global.run(
          "INSERT OR IGNORE INTO global_memory_topics (memory_id, topic_name) "
          "VALUES (?, ?)",
          global_id, topic);
    }
    tx.commit();
  }

  named_logger<"korvane.inheritance.engine">()->info(
      "Promoted to global: {}... (confidence {} \u2192 {}, project {}...)", cp_cut(source_id, 8),
      py_format_fixed(confidence, 2), py_format_fixed(inherited, 2), cp_cut(project.hash(), 8));
  // The event is published only after the commit, so it always names a row that is stored.
  publish_event(project.engine(), event_type::MEMORY_INHERITED_TO_GLOBAL,
                Json{{"memory_id", source_id},
                     {"global_id", global_id},
                     {"project_hash", project.hash()},
                     {"confidence", inherited}},
                EventTime::none);
  return Json{{"status", "promoted"},
              {"global_id", global_id},
              {"source_memory_id", source_id},
              {"confidence", inherited},
              {"original_confidence", confidence},
              {"project", project_name.empty() ? cp_cut(project.hash(), 8) : project_name}};
}

std::vector<Json> rank_global_pool(Engine& engine, const std::string& query_text,
                                   const std::optional<Embedding>& query_embedding,
                                   const std::string& current_project_hash, int64_t limit) {
  std::vector<Json> out;
  Db* db = open_global(engine);
  if (!db) return out;

  std::vector<std::string> words = query_words(query_text);
  bool have_query_vector = query_embedding.has_value();

  struct Ranked {
    Json entry;
    double relevance;
  };
  std::vector<Ranked> ranked;
  {
    // Only the GLOBAL_POOL_CANDIDATES (50) most confident rows from other projects are scored. A
    // very similar row ranked below them by confidence is never considered.
    auto st = db->prepare(
        "SELECT id, source_project_hash, source_project_name, source_memory_id, "
        "pattern_description, confidence_score, original_confidence, embedding, "
        "source_episodic_count, inheritance_depth, inherited_at, created_at "
        "FROM global_semantic_memories WHERE source_project_hash != ? "
        "ORDER BY confidence_score DESC LIMIT ?");
    st.bind_all(current_project_hash, GLOBAL_POOL_CANDIDATES);
    while (st.step()) {
      std::optional<std::string> description = st.text_opt(4);
      std::optional<std::string> embedding_text = st.text_opt(7);
      double similarity = 0.0;
      // The scoring path is chosen per row. Cosine similarity needs both vectors; a stored vector
      // that cannot be decoded scores 0 and is then dropped. With query words fix, lock and
      // timeout, a description holding all three scores 3/3 x 0.5 = 0.5, while one hit scores
      // 0.167 and falls below 0.2. The keyword path therefore needs at least 40% of the words to
      // match, and it never scores above 0.5. With no vector and no words, the score stays 0 and
      // the row is dropped.
      if (have_query_vector && embedding_text && !embedding_text->empty()) {
        std::optional<Embedding> row_vector = rows::decode_embedding_column(embedding_text);
        similarity = row_vector ? cosine_similarity(*query_embedding, *row_vector) : 0.0;
      } else if (!words.empty()) {
        std::string haystack = py_lower(description.value_or(""));
        size_t hits = 0;
        for (const auto& w : words) hits += contains(haystack, w) ? 1 : 0;
        similarity = static_cast<double>(hits) / static_cast<double>(words.size()) * 0.5;
      }
      // The threshold is checked against the unrounded similarity.
      if (similarity < GLOBAL_POOL_MIN_SIMILARITY) continue;

      // A NULL confidence gives a relevance of 0. Such a row is still kept when similar enough,
      // but it sorts last.
      double confidence = st.is_null(5) ? 0.0 : st.real(5);
      std::string id = st.text(0);
      std::string source_hash = st.text(1);
      double rounded_similarity = py_round(similarity, 3);
      // Similarity 0.8 with confidence 0.9 gives a relevance of 0.72.
      double relevance = py_round(similarity * confidence, 3);
      Json entry = Json::object();
      entry["id"] = id;
      entry["content"] = description ? Json(*description) : Json(nullptr);
      entry["pattern_description"] = entry["content"];
      // Topics are loaded only for the entries that survive the cut.
      entry["topic_tags"] = Json::array();  // filled below, outside this statement
      entry["confidence_score"] = real_or_null(st, 5);
      entry["original_confidence"] = real_or_null(st, 6);
      entry["similarity"] = rounded_similarity;
      entry["relevance"] = relevance;
      entry["source_project"] = source_hash;
      entry["source_project_name"] = display_name(st.text_opt(2), source_hash);
      entry["source_memory_id"] = st.text(3);
      entry["source_episodic_count"] = int_or_null(st, 8);
      entry["inheritance_depth"] = int_or_null(st, 9);
      entry["inherited_at"] = text_or_null(st, 10);
      entry["created_at"] = text_or_null(st, 11);
      entry["inherited"] = true;
      entry["tier"] = "semantic";
      ranked.push_back({std::move(entry), relevance});
    }
  }
  // Relevance is rounded to 3 places, so 0.7204 and 0.7199 tie at 0.72. Because the sort is
  // stable, tied rows keep the SQL confidence order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.relevance > b.relevance; });
  // A limit of zero or below answers an empty list.
  size_t keep = limit > 0 ? std::min(ranked.size(), static_cast<size_t>(limit)) : 0;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    Json& entry = ranked[i].entry;
    Json tags = Json::array();
    for (auto& t : global_topics(*db, entry["id"].get<std::string>())) tags.push_back(t);
    entry["topic_tags"] = std::move(tags);
    out.push_back(std::move(entry));
  }
  return out;
}

boost::asio::awaitable<std::vector<Json>> query_global_pool(Engine& engine, std::string query_text,
                                                            std::string current_project_hash,
                                                            int64_t limit) {
  std::optional<Embedding> query_embedding;
  EmbeddingService& embeddings = engine.ext<EmbeddingService>();
  // When no embedder is available, query_embedding stays empty and rank_global_pool falls back to
  // the keyword path.
  if (co_await embeddings.is_available()) {
    query_embedding = co_await embeddings.generate_embedding(query_text);
  }
  co_return rank_global_pool(engine, query_text, query_embedding, current_project_hash, limit);
}

Json get_global_stats(Project& project) {
  // The all-zero default is what comes back when the global database cannot be opened.
  Json stats =
      Json{{"total", 0}, {"from_current", 0}, {"from_others", 0}, {"projects", Json::array()}};
  Db* db = open_global(project.engine());
  if (!db) return stats;
  int64_t total = db->query_int("SELECT COUNT(*) FROM global_semantic_memories").value_or(0);
  int64_t from_current =
      db->query_int("SELECT COUNT(*) FROM global_semantic_memories WHERE source_project_hash = ?",
                    project.hash())
          .value_or(0);
  Json projects = Json::array();
  // The name in each group comes from one row of that group, as SQLite does for a bare column next
  // to an aggregate.
  auto st = db->prepare(
      "SELECT source_project_hash, source_project_name, COUNT(*) as cnt "
      "FROM global_semantic_memories GROUP BY source_project_hash ORDER BY cnt DESC");
  while (st.step()) {
    std::string hash = st.text(0);
    projects.push_back(Json{
        {"hash", hash}, {"name", display_name(st.text_opt(1), hash)}, {"count", st.integer(2)}});
  }
  stats["total"] = total;
  stats["from_current"] = from_current;
  // from_others is derived by subtraction: a total of 12 with 5 from the current project gives 7.
  stats["from_others"] = total - from_current;
  stats["projects"] = std::move(projects);
  return stats;
}

Json get_lineage(Engine& engine, const std::string& memory_id) {
  Db* db = open_global(engine);
  if (!db) return Json{{"found", false}, {"error", "Global DB not available"}};
  // A single row is answered even when the id matches several rows, for example as a global id or
  // as a source memory id.
  auto st = db->prepare(
      "SELECT id, source_project_hash, source_project_name, source_memory_id, "
      "confidence_score, original_confidence, inheritance_depth, inherited_at, created_at "
      "FROM global_semantic_memories WHERE id = ? OR source_memory_id = ? LIMIT 1");
  st.bind_all(memory_id, memory_id);
  if (!st.step()) return Json{{"found", false}, {"memory_id", memory_id}};
  std::string hash = st.text(1);
  return Json{{"found", true},
              {"global_id", st.text(0)},
              {"source_project_hash", hash},
              {"source_project_name", display_name(st.text_opt(2), hash)},
              {"source_memory_id", st.text(3)},
              {"confidence_score", real_or_null(st, 4)},
              {"original_confidence", real_or_null(st, 5)},
              {"inheritance_depth", int_or_null(st, 6)},
              {"inherited_at", text_or_null(st, 7)},
              {"created_at", text_or_null(st, 8)}};
}

void hand_off_promoted_pattern(Project& project, const std::string& semantic_memory_id) {
  // The promotion's answer is discarded; only exceptions reach the caller.
  promote_to_global(project, semantic_memory_id, read_project_name(project));
}

std::string read_project_name(Project& project) {
  try {
    // Any failure while reading or parsing the file yields "", including a file that is missing.
    std::ifstream in(project.dir() / "project.json", std::ios::binary);
    if (!in) return "";
    std::stringstream buf;
    buf << in.rdbuf();
    Json meta;
    // Valid JSON that is not an object, such as an array, also yields "".
    if (!py_loads(buf.str(), meta) || !meta.is_object()) return "";
    auto it = meta.find("name");
    if (it == meta.end() || !it->is_string()) return "";
    return it->get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

Json sync_all_local(Project& project) {
  std::string name = read_project_name(project);
  std::vector<std::string> ids;
  {
    // All ids are collected and the statement is closed before any promotion starts.
    // promote_to_global then runs its own statements on this same project database.
    auto st = project.db().prepare("SELECT id FROM semantic_memories WHERE pii_verified_clean = 1");
    while (st.step()) ids.push_back(st.text(0));
  }
  int64_t promoted = 0, already = 0, skipped = 0;
  for (const auto& id : ids) {
    Json result = promote_to_global(project, id, name);
    // Anything other than "promoted" or "already_promoted" counts as skipped, including gate
    // refusals and rows deleted since the id query. Exceptions propagate, and the counts gathered
    // so far are lost.
    const std::string status = result.value("status", "");
    if (status == "promoted") {
      ++promoted;
    } else if (status == "already_promoted") {
      ++already;
    } else {
      ++skipped;
    }
  }
  return Json{{"total_evaluated", static_cast<int64_t>(ids.size())},
              {"promoted", promoted},
              {"already_in_global", already},
              {"skipped", skipped},
              {"project_hash", project.hash()},
              {"project_name", name}};
}

}  // namespace korvane
