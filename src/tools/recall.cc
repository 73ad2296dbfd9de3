/*
 * Answers a recall by searching each requested tier and letting a live prime join the ranked
 * episodic and semantic lists. It then arbitrates, adds global-pool entries, writes one query
 * receipt and does the hit or miss bookkeeping. handle_recall drives this flow, while the helpers
 * rank memories by the share of query words they hold and, for patterns, by the searched
 * similarity. The from_prime id set ties the steps together: it fills while primed memories join,
 * is pruned to those that survived ranking and truncation, and its emptiness alone decides
 * pmp_cache_hit. Credentials in the finished answer are masked unless reveal_secrets is set.
 */
#include "tools/recall.h"

#include <algorithm>
#include <unordered_set>

#include "admission/ima_metrics.h"
#include "arbitration/arbitrator.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/secrets.h"
#include "base/text.h"
#include "inheritance/global_pool.h"
#include "ledger/ledger.h"
#include "memory/embedder.h"
#include "memory/episodic_store.h"
#include "memory/keyword_terms.h"
#include "memory/semantic_store.h"
#include "memory/working_memory.h"
#include "priming/prime_cache.h"
#include "tools/local_identity.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// The fixed identities of this single-user engine.

// Python's str() of a boolean, as the gate's log line writes it.
const char* py_bool(bool b) { return b ? "True" : "False"; }

// Only presence counts, so a tier named twice in the arguments is still searched once.
bool wants(const std::vector<MemoryTier>& tiers, MemoryTier tier) {
  return std::find(tiers.begin(), tiers.end(), tier) != tiers.end();
}

// Patterns read for a recall before they are ranked by the query.
constexpr int64_t SEMANTIC_CANDIDATES = 30;

// The share of the query's words a memory holds (its text and tags), 0 to 1.
double word_match(const std::vector<std::vector<std::string>>& query_words,
                  const MemoryBase& m) {
  // The memory side is analyzed afresh on each call from its content and tags together, so a query
  // word found only in a tag still raises the share.
  return keyword::term_coverage(query_words, keyword::analyze_memory(m.content, m.topic_tags));
}

// Primed episodes that the query's ranking did not already hold join it when they share a
// word with the query, at the score that share gives; the list stays best first and at
// most `limit` long. Records which of the results came from the prime.
void join_primed(std::vector<episodic::RecallHit>& ranked, std::vector<EpisodicMemory> primed,
                 const std::vector<std::vector<std::string>>& query_words, size_t limit,
                 std::unordered_set<std::string>& from_prime) {
  // `primed` is taken by value so that its memories can be moved into `ranked`.
  for (auto& m : primed) {
    auto known = std::find_if(ranked.begin(), ranked.end(),
                              [&](const episodic::RecallHit& r) { return r.memory.id == m.id; });
    // A primed memory that the query already found keeps its own score and position, but it still
    // counts as coming from the prime.
    if (known != ranked.end()) {
      from_prime.insert(m.id);
      continue;
    }
    // With no content words in the query, no new primed episode can join.
    if (query_words.empty()) continue;
    const double share = word_match(query_words, m);
    if (share <= 0) continue;
    // Worked example: a share of 0.5 with relevance_score 0.5 scores 0.5 × (0.8 + 0.1) = 0.45, and
    // with relevance_score 0 it scores 0.4.
    const double score = py_round(share * (0.8 + 0.2 * m.relevance_score), 4);
    from_prime.insert(m.id);
    ranked.push_back({std::move(m), score});
  }
  // The stable sort keeps the query's order among equal scores and places appended primed episodes
  // after equal existing ones; a missing score sorts as 0.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.score.value_or(0.0) > b.score.value_or(0.0);
  });
  // Truncation can drop primed episodes after their ids went into from_prime; handle_recall prunes
  // such ids later.
  if (ranked.size() > limit) ranked.erase(ranked.begin() + static_cast<std::ptrdiff_t>(limit), ranked.end());
}

// The similarity the pattern search gave a pattern (with a model), from its record.
std::optional<double> searched_similarity(const SemanticMemory& m) {
  // Only a numeric similarity_score counts; a missing or non-numeric one gives no similarity.
  auto it = m.metadata.find("similarity_score");
  if (it == m.metadata.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// With content words in the query: patterns sharing none are dropped, the rest ordered by
// their match (meaning, where a model gave a similarity, else the share of words). Without
// any, the search's order and similarity stand.
std::vector<Scored<SemanticMemory>> rank_semantic(
    std::vector<SemanticMemory> patterns, const std::vector<std::vector<std::string>>& query_words,
    size_t limit) {
  std::vector<Scored<SemanticMemory>> ranked;
  // Without query words every pattern stays, in search order, carrying its searched similarity
  // unrounded or null.
  if (query_words.empty()) {
    for (auto& p : patterns) {
      auto score = searched_similarity(p);
      ranked.push_back({std::move(p), score});
    }
  } else {
    std::vector<std::pair<double, size_t>> order;
    for (size_t i = 0; i < patterns.size(); ++i) {
      const double share = word_match(query_words, patterns[i]);
      const auto meaning = searched_similarity(patterns[i]);
      // A pattern sharing no word still stays when its searched similarity reaches the threshold.
      // Its score is then the larger of share and similarity: a close pattern with share 0.2 and
      // similarity 0.7 scores 0.7.
      const bool close = meaning && *meaning >= episodic::MEANING_MATCH_THRESHOLD;
      if (share <= 0 && !close) continue;
      // `close` implies a similarity is present, so the dereference runs only then.
      order.emplace_back(close ? std::max(share, *meaning) : share, i);
    }
    // Stable, so patterns with equal scores keep the search's order.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    ranked.reserve(order.size());
    for (const auto& [score, i] : order) {
      // Scores are rounded to four places only on this branch.
      ranked.push_back({std::move(patterns[i]), py_round(score, 4)});
    }
  }
  if (ranked.size() > limit) {
    ranked.erase(ranked.begin() + static_cast<std::ptrdiff_t>(limit), ranked.end());
  }
  return ranked;
}

// The records of a ranked list, for the steps that look at memories only (arbitration).
template <class M>
std::vector<M> records_of(const std::vector<Scored<M>>& ranked) {
  std::vector<M> out;
  out.reserve(ranked.size());
  // Arbitration receives copies, so the ranked lists stay whole for the answer.
  for (const auto& r : ranked) out.push_back(r.memory);
  return out;
}

}  // namespace

Json memory_to_json(const MemoryBase& memory, const std::optional<double>& relevance,
                    const std::optional<double>& similarity) {
  Json j;
  j["id"] = memory.id;
  j["content"] = memory.content;
  j["topic_tags"] = memory.topic_tags;
  j["relevance"] = relevance ? Json(*relevance) : Json(nullptr);
  j["similarity"] = similarity ? Json(*similarity) : Json(nullptr);
  j["created_at"] = py_str(memory.created_at);
  // A memory that a later one corrected says so, and by which.
  auto later = memory.metadata.find("superseded_by");
  // A non-string superseded_by is ignored; uncorrected memories carry no "superseded" key rather
  // than a false one.
  if (later != memory.metadata.end() && later->is_string()) {
    j["superseded"] = true;
    j["superseded_by"] = *later;
  }
  return j;
}

asio::awaitable<std::optional<PrimedLists>> recall_prime_cache_lookup(Engine& engine,
                                                                      Project& project,
                                                                      const std::string& query_text,
                                                                      int64_t max_results) {
  const Settings& settings = engine.get_settings();
  // With either switch off there is no prime at all, and the recall is answered from the tiers
  // alone.
  if (!settings.pmp_enabled || !settings.pmp_auto_prime_on_recall) co_return std::nullopt;
  std::optional<priming::PrimedContext> primed = priming::get_primed_context(project, kLocalUser);
  // A prime with both lists empty counts as a miss, the same as no prime.
  if (!primed || (primed->episodic.empty() && primed->semantic.empty())) co_return std::nullopt;

  EmbeddingService& embeddings = engine.ext<EmbeddingService>();
  std::optional<Embedding> query_vector;
  // A query vector is generated only when the service reports it is available; otherwise every
  // memory falls to the word test.
  if (co_await embeddings.is_available()) {
    query_vector = co_await embeddings.generate_embedding(query_text);
  }
  std::vector<std::string> words;
  // Query words are lower-cased, split, kept only when longer than two code points, and
  // deduplicated in first-seen order. For example, "The API api" gives ["the", "api"].
  for (std::string& word : py_split(py_lower(query_text))) {
    if (cp_len(word) > 2 && std::find(words.begin(), words.end(), word) == words.end()) {
      words.push_back(std::move(word));
    }
  }

  // Kept memories with the similarity they are ranked by (0.5 when they have none).
  std::vector<std::pair<double, size_t>> kept;
  for (size_t i = 0; i < primed->episodic.size(); ++i) {
    EpisodicMemory& memory = primed->episodic[i];
    // When both sides have vectors, cosine alone decides: a memory below the threshold is dropped
    // even if it contains a query word.
    if (query_vector && memory.embedding) {
      double similarity = cosine_similarity(*query_vector, *memory.embedding);
      if (similarity >= settings.pmp_relevance_threshold) {
        kept.emplace_back(similarity, i);
      }
      continue;
    }
    std::string content = py_lower(memory.content);
    // This is a substring test, so "api" also hits "rapid".
    bool hit = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return content.find(w) != std::string::npos;
    });
    if (hit) {
      auto it = memory.metadata.find("similarity_score");
      // A word-matched memory with a numeric stored similarity_score is ranked by that score
      // instead.
      double rank = it != memory.metadata.end() && it->is_number() ? it->get<double>() : 0.5;
      kept.emplace_back(rank, i);
    }
  }
  // A prime with no fitting episode but a non-empty semantic list still hits, with an empty
  // episodic list.
  if (kept.empty() && primed->semantic.empty()) co_return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  // A negative max_results gives a limit of 0, so the lookup answers two empty lists rather than
  // nullopt.
  size_t limit = static_cast<size_t>(std::max<int64_t>(0, max_results));
  PrimedLists lists;
  for (size_t k = 0; k < kept.size() && k < limit; ++k) {
    lists.episodic.push_back(std::move(primed->episodic[kept[k].second]));
  }
  // Semantic primes are not filtered by the query here; the first `limit` are taken in cached
  // order.
  for (size_t k = 0; k < primed->semantic.size() && k < limit; ++k) {
    lists.semantic.push_back(std::move(primed->semantic[k]));
  }
  co_return lists;
}

asio::awaitable<std::vector<Json>> recall_global_pool_supplement(
    Engine& engine, Project& project, const std::string& query_text,
    const std::vector<MemoryTier>& tiers) {
  // The try covers the logging and the pool query, and any exception ends in the warning and an
  // empty list.
  try {
    bool enabled = engine.get_settings().inheritance_enabled;
    bool semantic_asked = wants(tiers, MemoryTier::kSemantic);
    named_logger<"korvane.tools.recall">()->info(
        "global pool gate: enabled={} semantic_in_tiers={}", py_bool(enabled),
        py_bool(semantic_asked));
    // The gate values are logged at info level on every recall, before the check.
    if (!enabled || !semantic_asked) co_return std::vector<Json>{};
    named_logger<"korvane.tools.recall">()->info("global pool query: project_hash={}",
                                                 cp_cut(project.hash(), 12));
    // The pool's cap comes from inheritance_max_global_results, not from the request's
    // max_results.
    std::vector<Json> entries = co_await query_global_pool(
        engine, query_text, project.hash(), engine.get_settings().inheritance_max_global_results);
    named_logger<"korvane.tools.recall">()->info("query_global_pool returned {} memories",
                                                 entries.size());
    co_return entries;
  } catch (const std::exception& e) {
    named_logger<"korvane.tools.recall">()->warn("global pool query failed: {}", e.what());
  }
  co_return std::vector<Json>{};
}

void recall_after_bookkeeping(Engine& engine, Project& project, bool cache_hit,
                              const std::vector<EpisodicMemory>& episodic,
                              const std::vector<SemanticMemory>& semantic,
                              const std::string& query_text, size_t result_count) {
  // The metrics are fetched outside the try blocks. Each counter group has its own block, so a
  // failing hit or miss count still lets the prime accounting run.
  admission::IMAMetrics& metrics = admission::get_metrics(engine);
  try {
    if (result_count > 0) {
      metrics.record_recall_hit();
    } else {
      metrics.record_recall_miss();
    }
  } catch (...) {
  }
  try {
    // On a prime hit, episodic ids then semantic ids are marked, and no background priming starts.
    if (cache_hit) {
      metrics.record_pmp_hit();
      std::vector<std::string> ids;
      for (const auto& m : episodic) ids.push_back(m.id);
      for (const auto& m : semantic) ids.push_back(m.id);
      priming::prime_utilization(engine).mark_recalled_from_prime(ids);
      return;
    }
    metrics.record_pmp_miss();
    const Settings& settings = engine.get_settings();
    // result_count includes working memories, so a recall that found only working entries still
    // starts the priming.
    if (settings.pmp_enabled && settings.pmp_auto_prime_on_recall && result_count > 0) {
      // A task of the project's background work, with the query copied: the recall has
      // answered long before it runs.
      priming::start_background_context_prime(project, kLocalUser, query_text,
                                              priming::TRIGGER_AUTO_RECALL);
    }
  } catch (...) {
    // Bookkeeping never fails a recall.
  }
}

asio::awaitable<ToolResult> handle_recall(Engine& engine, Project& project, const Json& arguments) {
  std::string query = tool_args::text(arguments, "query", "");
  std::vector<MemoryTier> tiers;
  // Any unknown tier text ends the recall with the choice error before anything is searched.
  for (const std::string& text :
       tool_args::text_list(arguments, "tiers", {"working", "episodic", "semantic"})) {
    std::optional<MemoryTier> tier = parse<MemoryTier>(text);
    // The schema check refuses it first; callers that bypass it get its words.
    if (!tier) co_return error_result(tool_args::choice_error<MemoryTier>("tiers", true));
    tiers.push_back(*tier);
  }
  // The value is capped only from above; a negative value reaches the tier searches unchanged,
  // while `limit` below becomes 0.
  const int64_t max_results =
      std::min(tool_args::integer(arguments, "max_results", 10), RECALL_MAX_RESULTS);
  std::string task_context = tool_args::text(arguments, "task_context", "general");
  // The timer starts before the prime lookup, so the duration covers the lookup, searches,
  // arbitration, pool query and receipt.
  double start = engine.clock().monotonic_seconds();
  const size_t limit = static_cast<size_t>(std::max<int64_t>(0, max_results));

  std::vector<WorkingMemory> working;
  std::vector<episodic::RecallHit> episodic;
  std::vector<SemanticMemory> patterns;

  // The primed context can only join the query's own answer: every tier is searched, and a
  // primed memory that matches the query takes its place in the ranking like any other.
  auto primed = co_await recall_prime_cache_lookup(engine, project, query, max_results);
  if (wants(tiers, MemoryTier::kWorking)) {
    // Working memory is queried by the current session rather than by the user.
    working = wm_query(project, kCurrentSession, query, limit);
  }
  if (wants(tiers, MemoryTier::kEpisodic)) {
    episodic = co_await episodic::recall_query(project, kLocalUser, query, max_results);
  }
  if (wants(tiers, MemoryTier::kSemantic)) {
    // At least SEMANTIC_CANDIDATES patterns are read, and three times max_results once that is
    // larger. For example, 10 reads 30 and 20 reads 60, before rank_semantic cuts the list to
    // `limit`.
    patterns = co_await semantic::query(project, kLocalUser, std::string(kLocalUser), query,
                                        std::max<int64_t>(max_results * 3, SEMANTIC_CANDIDATES));
  }
  const auto query_words = keyword::analyze_query(query);
  std::unordered_set<std::string> from_prime;
  // A primed list is used only for a tier that was asked for; any other list is discarded.
  if (primed) {
    if (wants(tiers, MemoryTier::kEpisodic)) {
      join_primed(episodic, std::move(primed->episodic), query_words, limit, from_prime);
    }
    if (wants(tiers, MemoryTier::kSemantic)) {
      // Every primed pattern is marked, and new ones are appended without any word test here;
      // rank_semantic then filters them like searched patterns.
      for (auto& m : primed->semantic) {
        const bool known = std::any_of(patterns.begin(), patterns.end(),
                                       [&](const SemanticMemory& s) { return s.id == m.id; });
        from_prime.insert(m.id);
        if (!known) patterns.push_back(std::move(m));
      }
    }
  }
  // Patterns are ranked by the query like any candidate; with content words in the query,
  // a pattern that shares none is left out.
  const std::vector<Scored<SemanticMemory>> semantic =
      rank_semantic(std::move(patterns), query_words, limit);
  // Ids that ranking or truncation removed from both lists are pruned, so a prime whose entries
  // were all ranked out counts as a miss.
  std::erase_if(from_prime, [&](const std::string& id) {
    auto in = [&](const auto& list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const auto& m) { return m.memory.id == id; });
    };
    return !in(episodic) && !in(semantic);
  });
  const bool cache_hit = !from_prime.empty();

  // Arbitration sees records only, without their scores; inherited entries are not arbitrated.
  ArbitrationResult arbitration = arbitrate(&engine, working, records_of(episodic),
                                            records_of(semantic), task_context);
  std::vector<Json> inherited =
      co_await recall_global_pool_supplement(engine, project, query, tiers);

  std::vector<std::string> accessed;
  for (const auto& m : working) accessed.push_back(m.id);
  for (const auto& m : episodic) accessed.push_back(m.memory.id);
  for (const auto& m : semantic) accessed.push_back(m.memory.id);
  // An inherited entry without a string id still adds an empty string, so accessed holds one entry
  // per returned memory.
  for (const auto& g : inherited) {
    auto it = g.find("id");
    accessed.push_back(it != g.end() && it->is_string() ? it->get<std::string>() : "");
  }
  Json arbitration_summary = nullptr;
  // The receipt carries an arbitration summary only when conflicts were found, and null otherwise.
  if (arbitration.conflicts_detected > 0) {
    arbitration_summary = Json{{"conflicts", arbitration.conflicts_detected},
                               {"strategy", arbitration.resolution_strategy}};
  }
  // The receipt stores the SHA-256 hex of the query rather than its text.
  DecisionReceiptModel receipt = create_receipt(project, {.receipt_type = "query",
                                                          .user_id = kLocalUser,
                                                          .memories_accessed = accessed,
                                                          .arbitration_result = arbitration_summary,
                                                          .context_hash = sha256_hex(query)});
  // Measured before the bookkeeping, so that work is not included in the reported duration.
  double duration_ms = py_round((engine.clock().monotonic_seconds() - start) * 1000.0, 2);

  // Inherited entries are left out of the count that the bookkeeping judges a hit or miss by.
  size_t tier_count = working.size() + episodic.size() + semantic.size();
  try {
    // Only primed memories that reached the final lists are passed on, so utilization marks just
    // what the answer returns.
    std::vector<EpisodicMemory> primed_episodic;
    std::vector<SemanticMemory> primed_semantic;
    for (const auto& m : episodic) {
      if (from_prime.count(m.memory.id)) primed_episodic.push_back(m.memory);
    }
    for (const auto& m : semantic) {
      if (from_prime.count(m.memory.id)) primed_semantic.push_back(m.memory);
    }
    recall_after_bookkeeping(engine, project, cache_hit, primed_episodic, primed_semantic, query,
                             tier_count);
  } catch (...) {
    // Bookkeeping never fails a recall.
  }

  Json result;
  result["query"] = query;
  Json w = Json::array(), e = Json::array(), s = Json::array();
  for (const auto& m : working) w.push_back(memory_to_json(m, std::nullopt, std::nullopt));
  for (const auto& m : episodic) {
    // Episodic entries carry their stored relevance_score and ranking score; semantic entries have
    // null relevance; working entries have both fields null.
    e.push_back(memory_to_json(m.memory, m.memory.relevance_score, m.score));
  }
  for (const auto& m : semantic) s.push_back(memory_to_json(m.memory, std::nullopt, m.score));
  result["working"] = std::move(w);
  result["episodic"] = std::move(e);
  result["semantic"] = std::move(s);
  Json inh = Json::array();
  for (auto& g : inherited) inh.push_back(std::move(g));
  result["inherited"] = std::move(inh);
  // Moving the inherited entries leaves the vector's size unchanged, so the total still counts
  // them.
  result["total_results"] = tier_count + inherited.size();
  result["arbitration"] = Json{{"conflicts_detected", arbitration.conflicts_detected},
                               {"resolution_strategy", arbitration.resolution_strategy},
                               {"explanation", arbitration.explanation},
                               {"unified_context", arbitration.unified_context}};
  result["receipt_id"] = receipt.id;
  result["query_duration_ms"] = duration_ms;
  result["pmp_cache_hit"] = cache_hit;
  // Credentials show masked unless the caller asks for them.
  if (!tool_args::flag(arguments, "reveal_secrets")) mask_secrets_in_place(result);
  co_return json_result(result);
}

}  // namespace korvane
