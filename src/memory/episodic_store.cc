#include "memory/episodic_store.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/ids.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/saturating.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "foundation/events.h"
#include "foundation/seams.h"
#include "memory/embedder.h"
#include "memory/hybrid_rank.h"
#include "memory/keyword_index.h"
#include "memory/meaning_index.h"
#include "memory/memory_rows.h"

namespace korvane::episodic {

namespace {

using rows::has_vector;
using Candidate = rows::SealedEpisodic;

std::string now_iso(Project& project) {
  return iso_format(DateTime::from_system(project.engine().clock().wall_now()));
}

void insert_edge(Project& project, const std::string& source, const std::string& target,
                 const char* type, double strength = 1.0) {
  project.db().run(
      "INSERT OR IGNORE INTO memory_relationships "
      "(id, source_id, target_id, relationship_type, strength) VALUES (?, ?, ?, ?, ?)",
      engine_uuid4(project.engine()), source, target, type, strength);
}

// Runs a statement with the given parameters and collects mapped rows.
template <class Bind>
std::vector<Candidate> fetch(Db& db, const std::string& sql, Bind&& bind) {
  auto st = db.prepare(sql);
  bind(st);
  return rows::fetch_episodic(st);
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
// topic index (measured with bench/episodic_bench: every walked row reads its table row for
// the user and decay tests, so a step costs about as much as a hit; at 0.05 a store whose
// tag 500 of 100,000 memories share walked 10,000 rows, 30 ms, instead of reading its 500
// hits, 3 ms).
constexpr double kWalkCostRatio = 1.0;

// Hit count above which walking the newest rows for `wanted` hits of a topic is cheaper than
// reading every hit through the topic index.
int64_t walk_crossover(Db& db, int64_t wanted) {
  const int64_t rows_estimate =
      db.query_int("SELECT MAX(rowid) FROM episodic_memories").value_or(0);
  return static_cast<int64_t>(std::sqrt(kWalkCostRatio * static_cast<double>(wanted) *
                                        static_cast<double>(rows_estimate))) +
         1;
}

// The topics a query names: each distinct word once, and only the first TOPIC_QUERY_WORDS
// of them: the lookup binds one variable per word, and a query of any size (a million words
// fits the body limit) must not exceed SQLite's variable limit or scan the topics once per
// word.
std::vector<std::string> query_topics(Db& db, const std::string& query_text) {
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  for (std::string_view w : py_split_views(query_text)) {
    if (cp_len(w) <= 2) continue;
    std::string lower = py_lower(w);
    if (!seen.insert(lower).second) continue;
    words.push_back(std::move(lower));
    if (words.size() >= static_cast<size_t>(TOPIC_QUERY_WORDS)) break;
  }
  if (words.empty()) return {};
  return matching_topics(db, words);
}

std::vector<Candidate> fetch_ids(Db& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return fetch(db,
               std::string("SELECT ") + rows::EPISODIC_COLUMNS +
                   " FROM episodic_memories WHERE id IN (" + sql_placeholders(ids.size()) + ")",
               [&](Statement& st) {
                 int i = 1;
                 for (const auto& id : ids) st.bind(i++, id);
               });
}

std::vector<Candidate> topic_candidates(Db& db, const std::string& user_id,
                                        const std::string& query_text) {
  const auto names = query_topics(db, query_text);
  if (names.empty()) return {};

  // The newest hits, ids first: DISTINCT over whole rows with their payloads and vectors
  // would be far dearer and picks the same memories. Two equivalent plans, chosen by cost:
  // a rare topic is cheapest through the topic index (cost ~ its hits); a common one by
  // walking the newest rows until 20 hits (cost ~ 20 x rows / hits). The crossover is near
  // sqrt(ratio x 20 x rows); counting hits stops there, so the choice itself stays cheap.
  const std::string in_names = "(" + sql_placeholders(names.size()) + ")";
  const int64_t crossover = walk_crossover(db, TOPIC_CANDIDATES);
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
  auto found = fetch_ids(db, ids);
  std::vector<Candidate> ordered;
  ordered.reserve(found.size());
  for (const auto& id : ids) {
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const Candidate& c) { return c.memory.id == id; });
    if (it != found.end()) ordered.push_back(std::move(*it));
  }
  return ordered;
}

// The topic hits of a recall that also has the keyword index: the newest memories by store
// order rather than by created_at, read from the back of each named topic's entries (a few
// dozen index steps whatever the history's size; the exact order costs a read of every hit
// of a common topic). They differ only for memories stored with an older created_at (a
// restore), which the index finds by their words anyway.
// Topic entries read per named topic, in quarters of TOPIC_CANDIDATES: a few more than are
// kept, for decayed memories and other users' among the newest.
constexpr int64_t TOPIC_SLACK = 5;

std::vector<Candidate> recent_topic_candidates(Db& db, const std::string& user_id,
                                               const std::string& query_text) {
  const auto names = query_topics(db, query_text);
  if (names.empty()) return {};
  std::vector<std::pair<int64_t, std::string>> newest;
  for (const auto& name : names) {
    auto st = db.prepare(
        "SELECT rowid, memory_id FROM memory_topics INDEXED BY idx_mt_topic_order "
        "WHERE topic_name = ? ORDER BY rowid DESC LIMIT ?");
    st.bind_all(name, TOPIC_SLACK * TOPIC_CANDIDATES / 4);
    while (st.step()) newest.emplace_back(st.integer(0), st.text(1));
  }
  std::sort(newest.begin(), newest.end(), std::greater<>());
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (auto& [rowid, id] : newest) {
    if (ids.size() >= static_cast<size_t>(TOPIC_SLACK * TOPIC_CANDIDATES / 4)) break;
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  auto found = fetch_ids(db, ids);
  std::erase_if(found, [&](const Candidate& c) {
    return c.memory.user_id != user_id || c.memory.is_decayed;
  });
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.memory.created_at.micros > b.memory.created_at.micros;
  });
  if (found.size() > static_cast<size_t>(TOPIC_CANDIDATES)) {
    found.erase(found.begin() + TOPIC_CANDIDATES, found.end());
  }
  return found;
}

// The reads of one recall in one read transaction: each statement outside one would begin
// and end its own, a few system calls each.
class ReadScope {
 public:
  explicit ReadScope(Db& db) : db_(db), own_(!db.in_transaction()) {
    if (own_) db_.prepare("BEGIN").run();
  }
  ~ReadScope() {
    if (!own_) return;
    try {
      db_.prepare("ROLLBACK").run();
    } catch (const std::exception&) {
      // Nothing was written; the connection ends the transaction on its next use.
    }
  }
  void end() {
    if (!own_) return;
    own_ = false;
    db_.prepare("COMMIT").run();
  }

 private:
  Db& db_;
  bool own_;
};

// Reinforces what a search returns (one commit for all when the caller has none open) and
// publishes "memory_queried".
void reinforce_and_announce(Project& project, const std::string& user_id,
                            const std::string& query_text,
                            const std::vector<EpisodicMemory>& results) {
  if (!results.empty()) {
    Db& db = project.db();
    std::optional<Transaction> tx;
    if (!db.in_transaction()) tx.emplace(db);
    for (const auto& m : results) update_access(project, m.id);
    if (tx) tx->commit();
  }
  publish_event(project.engine(), event_type::MEMORY_QUERIED,
                Json{{"tier", "episodic"},
                     {"user_id", user_id},
                     {"query", query_text},
                     {"results_count", results.size()}});
}

// The 2 * limit newest live memories of `user_id` with relevance >= min_relevance.
// `+user_id` and `+relevance_score` keep the planner on the created_at index: it walks the
// newest rows and stops instead of sorting all of the user's rows.
std::vector<Candidate> recent_window(Db& db, const std::string& user_id, double min_relevance,
                                     int64_t limit) {
  return fetch(db,
               std::string("SELECT ") + rows::EPISODIC_COLUMNS +
                   " FROM episodic_memories WHERE +user_id = ? AND is_decayed = 0 "
                   "AND +relevance_score >= ? ORDER BY created_at DESC LIMIT ?",
               [&](Statement& st) {
                 st.bind_all(user_id, min_relevance, saturating_multiply(limit, 2));
               });
}

// The memories of `user_id` among the index's hits, in the hits' order (best text score
// first, so ties in a final ranking keep the index's order): live ones only, or decayed
// ones too (`Fading::kept`).
enum class Fading { dropped, kept };
std::vector<Candidate> fetch_hits(Db& db, const std::vector<keyword::Hit>& hits,
                                  const std::string& user_id, Fading fading) {
  auto found = fetch(db,
                     std::string("SELECT ") + rows::EPISODIC_COLUMNS +
                         " FROM episodic_memories WHERE id IN (" + sql_placeholders(hits.size()) +
                         ") AND user_id = ?" +
                         (fading == Fading::dropped ? " AND is_decayed = 0" : ""),
                     [&](Statement& st) {
                       int i = 1;
                       for (const auto& h : hits) st.bind(i++, h.memory_id);
                       st.bind(i, user_id);
                     });
  std::vector<Candidate> ordered;
  ordered.reserve(found.size());
  for (const auto& h : hits) {
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const Candidate& c) { return c.memory.id == h.memory_id; });
    if (it != found.end()) ordered.push_back(std::move(*it));
  }
  return ordered;
}

// The live memories of `user_id` closest in meaning to `query` over the whole history (at
// least MEANING_MATCH_THRESHOLD, at most INDEX_CANDIDATE_FACTOR * limit), closest first.
std::vector<Candidate> meaning_candidates(Project& project, const std::string& user_id,
                                          const Embedding& query, int64_t limit) {
  MeaningIndex& meaning = project.ext<MeaningIndex>();
  meaning.ensure_loaded();
  const auto matches = meaning.nearest(
      query, user_id,
      static_cast<size_t>(std::min(INDEX_CANDIDATE_FACTOR * limit, MAX_INDEX_CANDIDATES)),
      MEANING_MATCH_THRESHOLD);
  if (matches.empty()) return {};
  std::vector<keyword::Hit> hits(matches.size());
  for (size_t i = 0; i < matches.size(); ++i) hits[i].memory_id = matches[i].memory_id;
  return fetch_hits(project.db(), hits, user_id, Fading::dropped);
}

void set_similarity(EpisodicMemory& m, double score) { m.metadata["similarity_score"] = score; }

// For each of `ids` that a later memory superseded, the id of the newest one that did.
std::unordered_map<std::string, std::string> superseded_by(Db& db,
                                                           const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto st = db.prepare(
      "SELECT source_id, target_id FROM memory_relationships WHERE relationship_type = ? "
      "AND source_id IN (" + sql_placeholders(ids.size()) + ") ORDER BY created_at, rowid");
  int i = 1;
  st.bind(i++, std::string(SUPERSEDED_BY));
  for (const auto& id : ids) st.bind(i++, id);
  while (st.step()) out[st.text(0)] = st.text(1);
  return out;
}

// RELATED_TO edges from `id` to the SIMILARITY_CANDIDATES newest live memories of `user_id`
// at least SIMILARITY_THRESHOLD close to `embedding`; joins the caller's transaction, else
// commits by itself when there is an edge to write.
void link_similar(Project& project, const std::string& id, const std::string& user_id,
                  const Embedding& embedding) {
  Db& db = project.db();
  std::vector<std::pair<std::string, double>> similar;
  {
    // `+user_id` keeps the planner on the created_at index (newest first, stop at 50)
    // instead of sorting every row of the user.
    auto st = db.prepare(
        "SELECT id, embedding FROM episodic_memories WHERE +user_id = ? AND id != ? "
        "AND is_decayed = 0 AND embedding IS NOT NULL ORDER BY created_at DESC LIMIT ?");
    st.bind_all(user_id, id, SIMILARITY_CANDIDATES);
    while (st.step()) {
      auto other = rows::decode_embedding_column(st.text_opt(1));
      if (!has_vector(other)) continue;
      const double sim = cosine_similarity(embedding, *other);
      if (sim >= SIMILARITY_THRESHOLD) similar.emplace_back(st.text(0), sim);
    }
  }
  if (similar.empty()) return;
  std::optional<Transaction> tx;
  if (!db.in_transaction()) tx.emplace(db);
  for (const auto& [other, sim] : similar) insert_edge(project, id, other, RELATED_TO, sim);
  if (tx) tx->commit();
  named_logger<"korvane.tcmg.episodic">()->debug("Created {} RELATED_TO edges for memory {}",
                                                 similar.size(), id);
}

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
  return rows::decrypt_content(encryption, blob, key_ref, failure_label);
}

boost::asio::awaitable<std::string> store(Project& project, EpisodicMemory memory,
                                          std::function<void()> within_transaction,
                                          EmbedWhen embed) {
  Engine& engine = project.engine();
  memory.embedding = std::nullopt;
  if (embed == EmbedWhen::kBeforeStore) {
    memory.embedding = co_await engine.ext<EmbeddingService>().generate_embedding(memory.content);
  }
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
    rows::insert_episodic(db, memory, blob, key.ref(), content_hash, now_iso(project));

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
      // One row: a FOLLOWED_BY edge is also the pair's SAME_SESSION link (not stored).
      insert_edge(project, *previous, memory.id, FOLLOWED_BY);
      if (index.enabled()) index.note_followed_by(*previous, memory.id);
    }

    // Topic neighbours are read from memory_topics (topic_neighbours), not stored as edges.
    if (index.enabled()) index.index_memory(memory.id, memory.content, memory.topic_tags);
    if (within_transaction) within_transaction();
    tx.commit();
    key.keep();
    if (index.enabled()) index.settle_committed(tx.serial());
  }
  if (index.enabled()) index.start_background_indexing();

  if (has_vector(memory.embedding)) {
    link_similar(project, memory.id, memory.user_id, *memory.embedding);
    project.ext<MeaningIndex>().put(memory.id, memory.user_id, *memory.embedding);
  }

  publish_event(project.engine(), event_type::MEMORY_STORED,
                Json{{"tier", "episodic"},
                     {"memory_id", memory.id},
                     {"user_id", memory.user_id},
                     {"session_id", memory.session_id},
                     {"topic", memory.topic_tags.empty() ? std::string("general")
                                                         : memory.topic_tags[0]},
                     {"classification", memory.classification}});

  named_logger<"korvane.tcmg.episodic">()->debug("Stored episodic memory {} for user {}", memory.id,
                                                 memory.user_id);
  co_return memory.id;
}

namespace {

// What query() gathered: the candidates (recent window, topic hits, keyword hits) and
// beside each what its ranking reads.
struct Gathered {
  std::vector<Candidate> candidates;
  std::vector<RankInput> inputs;
  bool by_text = false;  // ranked by the keyword index's text scores
};

// The candidates of a query with their similarity (a memory with an embedding has one: its
// cosine with the query's, 0 without a query embedding) and text score (its keyword hit's
// over the best hit's). The caller holds the read scope.
Gathered gather(Project& project, Db& db, const std::string& user_id, const std::string& query_text,
                int64_t limit, double min_relevance,
                const std::optional<Embedding>& query_embedding) {
  Gathered out;
  const bool query_has_vector = has_vector(query_embedding);
  // The recent window, closest in meaning first when a model gives similarities.
  auto recent = recent_window(db, user_id, min_relevance, limit);
  if (query_has_vector) {
    std::vector<std::pair<double, size_t>> by_meaning;
    by_meaning.reserve(recent.size());
    for (size_t i = 0; i < recent.size(); ++i) {
      const auto& e = recent[i].memory.embedding;
      by_meaning.emplace_back(has_vector(e) ? cosine_similarity(*e, *query_embedding) : 0.0, i);
    }
    std::stable_sort(by_meaning.begin(), by_meaning.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Candidate> sorted;
    sorted.reserve(recent.size());
    for (const auto& [sim, i] : by_meaning) sorted.push_back(std::move(recent[i]));
    recent = std::move(sorted);
  }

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
  auto topical = use_index ? recent_topic_candidates(db, user_id, query_text)
                           : topic_candidates(db, user_id, query_text);
  std::unordered_map<std::string, double> text_scores;
  std::vector<Candidate> indexed;
  if (use_index) {
    const auto hits = index.search(
        query_text,
        static_cast<size_t>(std::min(INDEX_CANDIDATE_FACTOR * limit, MAX_INDEX_CANDIDATES)));
    if (!hits.empty()) {
      for (const auto& h : hits) text_scores.emplace(h.memory_id, h.score);
      indexed = fetch_hits(db, hits, user_id, Fading::dropped);
    }
  }

  out.by_text = use_index;
  out.candidates.reserve(recent.size() + topical.size() + indexed.size());
  std::unordered_set<std::string> seen;
  for (auto* group : {&recent, &topical, &indexed}) {
    for (auto& c : *group) {
      if (seen.insert(c.memory.id).second) out.candidates.push_back(std::move(c));
    }
  }
  double best_text = 0;
  for (const auto& [id, score] : text_scores) best_text = std::max(best_text, score);
  out.inputs.reserve(out.candidates.size());
  for (const auto& c : out.candidates) {
    RankInput in;
    in.relevance = c.memory.relevance_score;
    if (has_vector(c.memory.embedding)) {
      in.similarity =
          query_embedding ? cosine_similarity(*c.memory.embedding, *query_embedding) : 0.0;
    }
    if (best_text > 0) {
      auto t = text_scores.find(c.memory.id);
      if (t != text_scores.end()) in.text = t->second / best_text;
    }
    out.inputs.push_back(in);
  }
  return out;
}

}  // namespace

std::vector<size_t> rank_candidates(const std::vector<RankInput>& candidates,
                                    const RankOptions& options, size_t limit) {
  auto score_of = [&](const RankInput& c) {
    if (!options.by_text) return c.similarity.value_or(0.5) * c.relevance;
    const double r = 1.0 - options.relevance_weight + options.relevance_weight * c.relevance;
    if (options.query_has_vector && c.similarity) {
      return r * (options.text_base + (1.0 - SIMILARITY_WEIGHT) * c.text +
                  SIMILARITY_WEIGHT * *c.similarity);
    }
    return r * (options.text_base + c.text);
  };
  std::vector<std::pair<double, size_t>> order;
  order.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) order.emplace_back(score_of(candidates[i]), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (order.size() > limit) order.resize(limit);
  std::vector<size_t> out;
  out.reserve(order.size());
  for (const auto& [score, i] : order) out.push_back(i);
  return out;
}

bool attach_embedding(Project& project, const std::string& memory_id, const std::string& user_id,
                      const Embedding& embedding) {
  Db& db = project.db();
  Transaction tx(db);
  if (!rows::update_episodic_embedding(db, memory_id, embedding)) return false;
  link_similar(project, memory_id, user_id, embedding);
  tx.commit();
  project.ext<MeaningIndex>().put(memory_id, user_id, embedding);
  return true;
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
    ReadScope reads(db);
    Gathered gathered =
        gather(project, db, user_id, query_text, limit, min_relevance, query_embedding);
    const auto& weights = engine.ext<keyword::IndexingOptions>();
    const RankOptions options{.by_text = gathered.by_text,
                              .query_has_vector = has_vector(query_embedding),
                              .text_base = weights.text_base,
                              .relevance_weight = weights.relevance_weight};
    const auto order = rank_candidates(gathered.inputs, options, static_cast<size_t>(limit));
    EncryptionEngine& encryption = get_encryption_engine(project);
    results.reserve(order.size());
    for (size_t i : order) {
      results.push_back(rows::open_content(encryption, std::move(gathered.candidates[i])));
      // The answer's similarity, for callers that show it.
      if (const auto& sim = gathered.inputs[i].similarity) set_similarity(results.back(), *sim);
    }
    reads.end();
  }
  reinforce_and_announce(project, user_id, query_text, results);
  co_return results;
}

boost::asio::awaitable<std::vector<RecallHit>> recall_query(Project& project,
                                                            std::string user_id,
                                                            std::string query_text,
                                                            int64_t limit) {
  const double min_relevance = 0.15;
  std::vector<EpisodicMemory> results;
  std::vector<std::optional<double>> scores;
  if (limit > 0) {
    Engine& engine = project.engine();
    const auto query_embedding =
        co_await engine.ext<EmbeddingService>().generate_embedding(query_text);
    co_await ensure_ready(project);

    // The keyword index covers the whole history once its stored rows are loaded; the
    // first query of a process waits for that instead of answering from recent rows.
    keyword::KeywordIndex& index = project.ext<keyword::KeywordIndex>();
    bool use_index = false;
    if (index.enabled()) {
      if (!index.complete()) index.start_background_indexing();
      co_await index.ensure_lists_loaded();
      use_index = index.lists_loaded();
      // What other processes wrote since the last look, outside the read transaction
      // below (inside one, rows could still be this connection's own).
      if (use_index && !project.db().in_transaction()) {
        index.settle();
        index.catch_up();
      }
    }
    const auto& weights = engine.ext<keyword::IndexingOptions>();
    const auto query_words = keyword::analyze_query(query_text, weights.analysis);
    // A query with content words answers only memories that share one of them (or, with a
    // model, are close in meaning); a query without any keeps the newest-first window.
    const bool has_terms = !query_words.empty();

    Db& db = project.db();
    ReadScope reads(db);
    const bool query_has_vector = has_vector(query_embedding);

    std::vector<Candidate> recent;
    if (!has_terms || !use_index || query_has_vector) {
      recent = recent_window(db, user_id, min_relevance, limit);
    }
    std::vector<Candidate> topical;
    if (!use_index) topical = topic_candidates(db, user_id, query_text);

    std::unordered_map<std::string, keyword::Hit> text_hits;
    std::vector<Candidate> indexed;
    if (use_index && has_terms) {
      const auto hits = index.search(
          query_text, static_cast<size_t>(std::min(INDEX_CANDIDATE_FACTOR * limit,
                                                   MAX_INDEX_CANDIDATES)));
      if (!hits.empty()) {
        for (const auto& h : hits) text_hits.emplace(h.memory_id, h);
        // Decayed memories included: a memory fades from the lists no question asks for,
        // but what the agent stored stays findable by a question that names it (its faded
        // relevance still ranks it below a live match as good).
        indexed = fetch_hits(db, hits, user_id, Fading::kept);
      }
    }

    // With a model, the memories closest in meaning over the whole history: one older than
    // the recent window that shares no word with the query is found as well.
    std::vector<Candidate> near;
    if (query_has_vector) near = meaning_candidates(project, user_id, *query_embedding, limit);

    std::vector<Candidate> merged;
    merged.reserve(recent.size() + topical.size() + indexed.size() + near.size());
    std::unordered_set<std::string> seen;
    for (auto* group : {&indexed, &near, &topical, &recent}) {
      for (auto& c : *group) {
        if (seen.insert(c.memory.id).second) merged.push_back(std::move(c));
      }
    }

    EncryptionEngine& encryption = get_encryption_engine(project);
    // Without the index, a candidate's words are read from its content: every candidate is
    // opened (they are few: the recent window and the topic hits).
    std::vector<std::optional<EpisodicMemory>> opened(merged.size());
    std::vector<double> own_coverage(merged.size(), 0.0);
    if (has_terms && !use_index) {
      for (size_t i = 0; i < merged.size(); ++i) {
        opened[i] = rows::open_content(encryption, merged[i]);
        const auto terms =
            keyword::analyze_memory(opened[i]->content, opened[i]->topic_tags, weights.analysis);
        own_coverage[i] = keyword::term_coverage(query_words, terms);
      }
    }

    double best_text = 0;
    for (const auto& [id, hit] : text_hits) best_text = std::max(best_text, hit.score);
    // The keyword and similarity parts of each candidate that matches (hybrid ranking).
    std::vector<FusionCandidate> fusion;
    // The match of a candidate, 0 to 1; nullopt when it matches nothing of the query.
    auto match_of = [&](size_t i) -> std::optional<double> {
      const Candidate& c = merged[i];
      std::optional<double> meaning;
      if (query_has_vector && has_vector(c.memory.embedding)) {
        meaning = cosine_similarity(*c.memory.embedding, *query_embedding);
      }
      double words = 0;
      bool word_match = false;
      if (use_index) {
        auto t = text_hits.find(c.memory.id);
        if (t != text_hits.end() && best_text > 0) {
          word_match = true;
          words = weights.coverage_weight * t->second.coverage +
                  (1.0 - weights.coverage_weight) * t->second.score / best_text;
        }
      } else if (own_coverage[i] > 0) {
        word_match = true;
        words = own_coverage[i];
      }
      const bool close = meaning && *meaning >= MEANING_MATCH_THRESHOLD;
      if (!word_match && !close) return std::nullopt;
      fusion.push_back({i, word_match ? std::optional<double>(words) : std::nullopt, meaning});
      if (meaning) return (1.0 - SIMILARITY_WEIGHT) * words + SIMILARITY_WEIGHT * *meaning;
      return words;
    };
    std::vector<std::pair<double, size_t>> order;
    order.reserve(merged.size());
    // The score each candidate answers with (its match, rounded as shown), by candidate.
    std::vector<std::optional<double>> shown(merged.size());
    for (size_t i = 0; i < merged.size(); ++i) {
      Candidate& c = merged[i];
      if (!has_terms) {
        // Newest first, by relevance, with the similarity of a model where there is one.
        double sim = 0.5;
        if (query_has_vector && has_vector(c.memory.embedding)) {
          sim = cosine_similarity(*c.memory.embedding, *query_embedding);
          shown[i] = sim;
        }
        order.emplace_back(sim * c.memory.relevance_score, i);
        continue;
      }
      const auto match = match_of(i);
      if (!match) continue;
      const double r =
          1.0 - weights.relevance_weight + weights.relevance_weight * c.memory.relevance_score;
      const double score = std::clamp(r * *match, 0.0, 1.0);
      shown[i] = py_round(score, 4);
      order.emplace_back(score, i);
      if (!fusion.empty() && fusion.back().index == i) fusion.back().weight = r;
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // With a model, the keyword and similarity rankings are fused by rank: a memory close
    // in meaning but sharing no word ranks as well as one sharing the words.
    if (has_terms && query_has_vector && !fusion.empty()) {
      order = fuse_rankings(fusion);
      for (const auto& [score, i] : order) shown[i] = py_round(score, 4);
    }

    // A memory a later one superseded ranks below it, and says so.
    if (has_terms && !order.empty()) {
      std::vector<std::string> ids;
      ids.reserve(order.size());
      for (const auto& [score, i] : order) ids.push_back(merged[i].memory.id);
      const auto superseding = superseded_by(db, ids);
      if (!superseding.empty()) {
        for (auto& [score, i] : order) {
          auto it = superseding.find(merged[i].memory.id);
          if (it == superseding.end()) continue;
          merged[i].memory.metadata["superseded_by"] = it->second;
          score *= SUPERSEDED_WEIGHT;
          shown[i] = py_round(score, 4);
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
      }
    }
    // A match far below the best one answers little of the question: left out, so an answer
    // is not padded with memories that share a word in passing.
    if (has_terms && !order.empty()) {
      const double floor = weights.relative_floor * order.front().first;
      std::erase_if(order, [&](const auto& o) { return o.first < floor; });
    }
    if (order.size() > static_cast<size_t>(limit)) order.resize(static_cast<size_t>(limit));

    results.reserve(order.size());
    scores.reserve(order.size());
    for (const auto& [score, i] : order) {
      scores.push_back(shown[i]);
      if (opened[i]) {
        opened[i]->metadata = std::move(merged[i].memory.metadata);
        results.push_back(std::move(*opened[i]));
      } else {
        results.push_back(rows::open_content(encryption, std::move(merged[i])));
      }
    }
    reads.end();
  }
  reinforce_and_announce(project, user_id, query_text, results);
  std::vector<RecallHit> hits;
  hits.reserve(results.size());
  for (size_t k = 0; k < results.size(); ++k) hits.push_back({std::move(results[k]), scores[k]});
  co_return hits;
}

boost::asio::awaitable<std::optional<EpisodicMemory>> get(Project& project, std::string memory_id) {
  co_await ensure_ready(project);
  auto found = fetch(project.db(),
                     std::string("SELECT ") + rows::EPISODIC_COLUMNS +
                         " FROM episodic_memories WHERE id = ?",
                     [&](Statement& st) { st.bind_all(memory_id); });
  if (found.empty()) co_return std::nullopt;
  co_return rows::open_content(get_encryption_engine(project), std::move(found.front()));
}

std::vector<std::string> topic_neighbours(Db& db, const std::string& memory_id) {
  struct Place {
    std::string topic;
    int64_t row;
    std::string user;
  };
  std::vector<Place> places;
  {
    auto st = db.prepare(
        "SELECT mt.topic_name, mt.rowid, em.user_id FROM memory_topics mt "
        "JOIN episodic_memories em ON em.id = mt.memory_id WHERE mt.memory_id = ?");
    st.bind_all(memory_id);
    while (st.step()) places.push_back(Place{st.text(0), st.integer(1), st.text(2)});
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen{memory_id};
  // CROSS JOIN keeps the topic's entries as the outer loop: the walk stops after
  // TOPIC_NEIGHBOURS entries of the user instead of visiting the user's rows.
  for (const char* sql :
       {"SELECT mt.memory_id FROM memory_topics mt INDEXED BY idx_mt_topic_order "
        "CROSS JOIN episodic_memories em ON em.id = mt.memory_id "
        "WHERE mt.topic_name = ?1 AND mt.rowid < ?2 AND +em.user_id = ?3 "
        "ORDER BY mt.rowid DESC LIMIT ?4",
        "SELECT mt.memory_id FROM memory_topics mt INDEXED BY idx_mt_topic_order "
        "CROSS JOIN episodic_memories em ON em.id = mt.memory_id "
        "WHERE mt.topic_name = ?1 AND mt.rowid > ?2 AND +em.user_id = ?3 "
        "ORDER BY mt.rowid LIMIT ?4"}) {
    for (const auto& place : places) {
      auto st = db.prepare(sql);
      st.bind_all(place.topic, place.row, place.user, TOPIC_NEIGHBOURS);
      while (st.step()) {
        std::string id = st.text(0);
        if (seen.insert(id).second) out.push_back(std::move(id));
      }
    }
  }
  return out;
}

boost::asio::awaitable<std::vector<EpisodicMemory>> get_related(Project& project,
                                                                std::string memory_id,
                                                                int64_t depth) {
  co_await ensure_ready(project);
  Db& db = project.db();
  // Breadth first over RELATED_TO edges (both directions) and topic neighbours, one level at
  // a time, until MAX_RELATED live memories are found. Stored SAME_TOPIC rows (written by
  // older versions) are not read: topic neighbours come from memory_topics, so the answer is
  // the same with or without them.
  std::unordered_set<std::string> visited{memory_id};
  std::vector<std::string> frontier{memory_id};
  std::vector<std::string> answer;
  for (int64_t level = 0; level < std::max<int64_t>(depth, 1) && !frontier.empty() &&
                          answer.size() < static_cast<size_t>(MAX_RELATED);
       ++level) {
    std::vector<std::string> next;
    size_t expanded = 0;
    for (const auto& from : frontier) {
      if (++expanded > static_cast<size_t>(MAX_RELATED_EXPANDED)) break;
      // `+relationship_type` keeps each side on its id index rather than the type index,
      // which would visit every RELATED_TO row.
      auto st = db.prepare(
          "SELECT target_id FROM memory_relationships WHERE source_id = ?1 "
          "AND +relationship_type = ?2 UNION ALL SELECT source_id FROM memory_relationships "
          "WHERE target_id = ?1 AND +relationship_type = ?2");
      st.bind_all(from, RELATED_TO);
      while (st.step()) {
        std::string id = st.text(0);
        if (visited.insert(id).second) next.push_back(std::move(id));
      }
      for (auto& id : topic_neighbours(db, from)) {
        if (visited.insert(id).second) next.push_back(std::move(id));
      }
    }
    // The live ones, in the order reached, until the answer is full.
    constexpr size_t kChunk = 200;
    for (size_t i = 0; i < next.size() && answer.size() < static_cast<size_t>(MAX_RELATED);
         i += kChunk) {
      const size_t n = std::min(kChunk, next.size() - i);
      auto st = db.prepare("SELECT id FROM episodic_memories WHERE id IN (" +
                           sql_placeholders(n) + ") AND is_decayed = 0");
      for (size_t k = 0; k < n; ++k) st.bind(static_cast<int>(k + 1), next[i + k]);
      std::unordered_set<std::string> live;
      while (st.step()) live.insert(st.text(0));
      for (size_t k = 0; k < n && answer.size() < static_cast<size_t>(MAX_RELATED); ++k) {
        if (live.count(next[i + k])) answer.push_back(next[i + k]);
      }
    }
    frontier = std::move(next);
  }
  auto found = fetch_ids(db, answer);
  EncryptionEngine& encryption = get_encryption_engine(project);
  std::vector<EpisodicMemory> out;
  out.reserve(found.size());
  for (auto& c : found) out.push_back(rows::open_content(encryption, std::move(c)));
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
  auto found = fetch(project.db(),
                    std::string("SELECT ") + rows::EPISODIC_COLUMNS +
                        " FROM episodic_memories WHERE user_id = ? AND is_decayed = 0 "
                        "AND relevance_score >= ? "
                        "ORDER BY relevance_score DESC, created_at DESC LIMIT ?",
                    [&](Statement& st) { st.bind_all(user_id, min_relevance, limit); });
  EncryptionEngine& encryption = get_encryption_engine(project);
  out.reserve(found.size());
  for (auto& c : found) out.push_back(rows::open_content(encryption, std::move(c)));
  co_return out;
}

}  // namespace korvane::episodic
