/*
 * Finds and resolves conflicts among the working, episodic and semantic memories of one recall.
 * detect_conflicts flattens the three lists into non-owning Entry views that point into the
 * caller's vectors, so those vectors must outlive the call. It classifies each cross-tier pair
 * whose word overlap is high enough by keyword sentiment and time gap, and it adds "superseded_by"
 * links within the episodic tier. resolve turns the conflict list into a strategy, an optional
 * winner tier, an explanation and a unified context built from up to three memories per tier, then
 * publishes an event when an engine is given and logs. arbitrate chains the two.
 */
#include "arbitration/arbitrator.h"

#include <algorithm>

#include <set>
#include <unordered_set>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/text.h"
#include "foundation/engine.h"
#include "foundation/events.h"

namespace korvane {

namespace {

// contains yields a bool, so each keyword adds at most one to the count however often it appears
// in the text.
const char* const kPositive[] = {"iyi",     "good",     "great",     "happy",     "harika",
                                 "memnun",  "pleased",  "excellent", "satisfied", "teşekkür"};
// Words about cost and level ("high", "expensive") count as negative, so a price remark can oppose
// a positive memory.
const char* const kNegative[] = {"bad",       "high",      "issue",  "sorun",
                                 "problem",   "unhappy",   "complaint", "expensive",
                                 "pahalı",    "yüksek",    "şikayet"};

// Any pair with a Jaccard overlap below this is dropped before it is classified.
constexpr double kMinSimilarity = 0.3;
// Tension needs more overlap than the minimum, so a pair between 0.3 and 0.4 can only become a
// contradiction or a temporal sequence.
constexpr double kTensionSimilarity = 0.4;
// One hour; the signed gap is compared by absolute value.
constexpr double kTemporalGapSeconds = 3600.0;

// tier points at a string literal; id, content and created_at point into the caller's memory
// vectors.
struct Entry {
  const char* tier;
  const std::string* id;
  const std::string* content;
  const DateTime* created_at;
};

// Collapsing the tokens into a set makes the overlap count distinct words, not repeats.
std::unordered_set<std::string> word_set(const std::string& text) {
  auto words = py_split(py_lower(text));
  return {words.begin(), words.end()};
}

// Takes at most the first three contents, each cut by cp_cut to 100; resolve drops a context
// section whose summary is empty.
std::string summary(const std::vector<const std::string*>& contents) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < contents.size() && i < 3; ++i) parts.push_back(cp_cut(*contents[i], 100));
  return py_join(parts, "; ");
}

// The returned pointers are valid only while `list` is alive.
template <class M>
std::vector<const std::string*> contents_of(const std::vector<M>& list) {
  std::vector<const std::string*> out;
  for (const auto& m : list) out.push_back(&m.content);
  return out;
}

// Falls back to 0.33 for a tier name outside the three rows.
double weight_of(const TierWeights& w, const std::string& tier) {
  if (tier == "working") return w.working;
  if (tier == "episodic") return w.episodic;
  if (tier == "semantic") return w.semantic;
  return 0.33;
}

}  // namespace

// Returns "" only for a value cast from outside the enum.
const char* conflict_type_value(ConflictType t) {
  switch (t) {
    case ConflictType::kContradiction: return "contradiction";
    case ConflictType::kTension: return "tension";
    case ConflictType::kTemporalSequence: return "temporal_sequence";
  }
  return "";
}

Json Conflict::to_json() const {
  Json j;
  j["conflict_type"] = conflict_type_value(conflict_type);
  j["description"] = description;
  j["tiers_involved"] = tiers_involved;
  j["memory_a_id"] = memory_a_id;
  j["memory_a_tier"] = memory_a_tier;
  j["memory_a_content"] = memory_a_content;
  j["memory_b_id"] = memory_b_id;
  j["memory_b_tier"] = memory_b_tier;
  j["memory_b_content"] = memory_b_content;
  j["similarity_score"] = similarity_score;
  return j;
}

Json TierWeights::to_json() const {
  return Json{{"working", working}, {"episodic", episodic}, {"semantic", semantic}};
}

// winner_tier is JSON null unless resolve saw a contradiction.
Json ArbitrationResult::to_json() const {
  Json j;
  j["conflicts_detected"] = conflicts_detected;
  Json list = Json::array();
  for (const auto& c : conflicts) list.push_back(c.to_json());
  j["conflicts"] = list;
  j["resolution_strategy"] = resolution_strategy;
  j["winner_tier"] = winner_tier ? Json(*winner_tier) : Json(nullptr);
  j["unified_context"] = unified_context;
  j["explanation"] = explanation;
  j["tier_weights"] = tier_weights ? tier_weights->to_json() : Json::object();
  return j;
}

// Each row lists working, episodic and semantic in that order and sums to 1.0; "general" and every
// other unknown context get the last row.
TierWeights get_tier_weights(const std::string& task_context) {
  if (task_context == "customer_service") return {0.6, 0.3, 0.1};
  if (task_context == "strategic_analysis") return {0.1, 0.3, 0.6};
  if (task_context == "compliance_audit") return {0.33, 0.34, 0.33};
  return {0.4, 0.35, 0.25};
}

// Ties, including no keyword at all, are neutral: "good but expensive" scores 1 to 1 and is
// neutral.
std::string sentiment_of(const std::string& text) {
  std::string lower = py_lower(text);
  int pos = 0, neg = 0;
  for (const char* k : kPositive) pos += contains(lower, k) ? 1 : 0;
  for (const char* k : kNegative) neg += contains(lower, k) ? 1 : 0;
  if (pos > neg) return "positive";
  if (neg > pos) return "negative";
  return "neutral";
}

// Example: "price is high" against "price is low" shares {price, is}, so 2 of 4 distinct words
// give 0.5.
double word_overlap(const std::string& a, const std::string& b) {
  auto sa = word_set(a);
  auto sb = word_set(b);
  if (sa.empty() || sb.empty()) return 0.0;
  size_t inter = 0;
  // count on a set is 0 or 1, so this sums the intersection size.
  for (const auto& w : sa) inter += sb.count(w);
  size_t uni = sa.size() + sb.size() - inter;
  return static_cast<double>(inter) / static_cast<double>(uni);
}

std::vector<Conflict> detect_conflicts(const std::vector<WorkingMemory>& working,
                                       const std::vector<EpisodicMemory>& episodic,
                                       const std::vector<SemanticMemory>& semantic) {
  std::vector<Entry> entries;
  // Entries keep the order working, episodic, semantic, so in each pair i < j the first entry
  // belongs to the earlier tier in that order.
  for (const auto& m : working) entries.push_back({"working", &m.id, &m.content, &m.created_at});
  for (const auto& m : episodic) entries.push_back({"episodic", &m.id, &m.content, &m.created_at});
  for (const auto& m : semantic) entries.push_back({"semantic", &m.id, &m.content, &m.created_at});

  // Word sets and sentiments are computed once per entry, not once per pair.
  std::vector<std::unordered_set<std::string>> words;
  std::vector<std::string> sentiments;
  for (const auto& e : entries) {
    words.push_back(word_set(*e.content));
    sentiments.push_back(sentiment_of(*e.content));
  }

  std::vector<Conflict> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = i + 1; j < entries.size(); ++j) {
      // Compares the tier texts, not the pointers; same-tier pairs are left to the superseded_by
      // pass below.
      if (std::string_view(entries[i].tier) == entries[j].tier) continue;
      double sim = 0.0;
      // The same Jaccard as word_overlap on the cached sets; an empty set leaves 0.0, which the
      // next check always drops.
      if (!words[i].empty() && !words[j].empty()) {
        size_t inter = 0;
        for (const auto& w : words[i]) inter += words[j].count(w);
        sim = static_cast<double>(inter) /
              static_cast<double>(words[i].size() + words[j].size() - inter);
      }
      if (sim < kMinSimilarity) continue;
      const std::string& sa = sentiments[i];
      const std::string& sb = sentiments[j];
      // Signed seconds from the microsecond timestamps, i minus j.
      double gap = static_cast<double>(entries[i].created_at->micros -
                                       entries[j].created_at->micros) / 1e6;
      std::optional<ConflictType> type;
      // Order decides: opposite non-neutral sentiments make a contradiction even two hours apart;
      // a gap over an hour beats tension. Tension therefore covers exactly one neutral side, an
      // overlap of at least 0.4 and a gap of at most an hour.
      if (sa != "neutral" && sb != "neutral" && sa != sb) {
        type = ConflictType::kContradiction;
      } else if (std::abs(gap) > kTemporalGapSeconds) {
        type = ConflictType::kTemporalSequence;
      } else if (sim >= kTensionSimilarity && sa != sb) {
        type = ConflictType::kTension;
      }
      if (!type) continue;
      const Entry* a = &entries[i];
      const Entry* b = &entries[j];
      // For a temporal sequence, memory_a becomes the older one, which resolve's "Earlier/Later"
      // text relies on; other types keep the tier order.
      if (*type == ConflictType::kTemporalSequence && b->created_at->micros < a->created_at->micros) {
        std::swap(a, b);
      }
      // Example description: "contradiction between working and semantic"; similarity_score is the
      // pair's Jaccard overlap.
      Conflict c{*type,
                 std::string(conflict_type_value(*type)) + " between " + a->tier + " and " + b->tier,
                 {a->tier, b->tier},
                 *a->id, a->tier, *a->content,
                 *b->id, b->tier, *b->content,
                 sim};
      out.push_back(std::move(c));
    }
  }
  // Within the episodic tier, a memory that a later one corrected is a temporal sequence:
  // the earlier information was replaced.
  for (const auto& older : episodic) {
    // A missing or non-string "superseded_by" value leaves the memory out.
    auto later_id = older.metadata.find("superseded_by");
    if (later_id == older.metadata.end() || !later_id->is_string()) continue;
    // Linear search; the first episodic memory whose id matches is taken, and an unknown id adds
    // nothing.
    auto later = std::find_if(episodic.begin(), episodic.end(), [&](const EpisodicMemory& m) {
      return m.id == later_id->get_ref<const std::string&>();
    });
    if (later == episodic.end()) continue;
    // Added without the similarity, sentiment or time checks, with a single tier in
    // tiers_involved; it cannot repeat a pairwise result because that loop skips same-tier pairs.
    Conflict c{ConflictType::kTemporalSequence,
               std::string(conflict_type_value(ConflictType::kTemporalSequence)) +
                   " between episodic and episodic",
               {"episodic"},
               older.id, "episodic", older.content,
               later->id, "episodic", later->content,
               word_overlap(older.content, later->content)};
    out.push_back(std::move(c));
  }
  return out;
}

ArbitrationResult resolve(Engine* engine, const std::vector<Conflict>& conflicts,
                          const std::string& task_context,
                          const std::vector<WorkingMemory>& working,
                          const std::vector<EpisodicMemory>& episodic,
                          const std::vector<SemanticMemory>& semantic) {
  ArbitrationResult result;
  // With no conflicts the result keeps strategy "none", no winner, no weights and no unified
  // context, and neither an event nor a log line is produced.
  if (conflicts.empty()) {
    result.explanation =
        "No conflicts detected between memory tiers. All information is complementary.";
    return result;
  }
  TierWeights row = get_tier_weights(task_context);
  // The summaries are built even when no conflict mentions a tier, because the unified context
  // always shows every non-empty tier.
  std::string ws = summary(contents_of(working));
  std::string es = summary(contents_of(episodic));
  std::string ss = summary(contents_of(semantic));

  std::vector<std::string> explanations;
  bool any_contradiction = false;
  for (const auto& c : conflicts) {
    const std::string& at = c.memory_a_tier;
    const std::string& bt = c.memory_b_tier;
    switch (c.conflict_type) {
      case ConflictType::kContradiction: {
        // Both involved tiers get a 1.5 boost. Example for "customer_service", working against
        // semantic: 0.9, 0.3 and 0.15, so working wins.
        std::pair<const char*, double> scores[] = {
            {"working", row.working}, {"episodic", row.episodic}, {"semantic", row.semantic}};
        for (auto& [tier, score] : scores) {
          if (tier == at || tier == bt) score *= 1.5;
        }
        const char* winner = scores[0].first;
        double best = scores[0].second;
        // Strict > keeps the earlier tier on a tie: "compliance_audit", working against semantic,
        // scores 0.495, 0.34 and 0.495, and working wins.
        for (auto& [tier, score] : scores) {
          if (score > best) {
            best = score;
            winner = tier;
          }
        }
        // Only the first contradiction in the list sets winner_tier; later ones add explanations
        // only.
        if (!any_contradiction) result.winner_tier = winner;
        any_contradiction = true;
        explanations.push_back("Contradiction detected between " + at + " and " + bt +
                               " tiers. For '" + task_context + "' context, " + winner +
                               " tier takes priority. " + at + ": \"" +
                               cp_cut(c.memory_a_content, 80) + "...\" vs " + bt + ": \"" +
                               cp_cut(c.memory_b_content, 80) + "...\"");
        break;
      }
      case ConflictType::kTension: {
        // The two weights are normalised against each other: for "customer_service", working
        // against episodic gives 0.6/0.9 and 0.3/0.9. Every shown weight is positive, so total is
        // never zero.
        double wa = weight_of(row, at);
        double wb = weight_of(row, bt);
        double total = wa + wb;
        explanations.push_back("Tension detected between " + at + " (" +
                               py_format_percent(wa / total, 0) + " weight) and " + bt + " (" +
                               py_format_percent(wb / total, 0) +
                               " weight). Both perspectives synthesized: \"" +
                               cp_cut(c.memory_a_content, 60) + "...\" combined with \"" +
                               cp_cut(c.memory_b_content, 60) + "...\"");
        break;
      }
      case ConflictType::kTemporalSequence:
        // Relies on memory_a being the older memory, as detect_conflicts arranges.
        explanations.push_back("Temporal sequence detected: " + at +
                               " tier has earlier information while " + bt +
                               " tier has more recent data. Both preserved in timeline order. "
                               "Earlier: \"" +
                               cp_cut(c.memory_a_content, 60) + "...\" \u2192 Later: \"" +
                               cp_cut(c.memory_b_content, 60) + "...\"");
        break;
    }
  }
  // Without a contradiction, only the first conflict's type decides: [temporal, tension] gives
  // "temporal_analysis".
  if (any_contradiction) {
    result.resolution_strategy = "task_priority";
  } else {
    result.resolution_strategy = conflicts.front().conflict_type == ConflictType::kTension
                                     ? "weighted_synthesis"
                                     : "temporal_analysis";
  }
  result.explanation = py_join(explanations, " | ");
  std::vector<std::string> lines;
  // Sections appear in the fixed order current, history, patterns, note, one per line.
  if (!ws.empty()) lines.push_back("[Current Context] " + ws);
  if (!es.empty()) lines.push_back("[Recent History] " + es);
  if (!ss.empty()) lines.push_back("[Known Patterns] " + ss);
  if (!result.explanation.empty()) lines.push_back("[Arbitration Note] " + result.explanation);
  result.unified_context = py_join(lines, "\n");
  result.conflicts_detected = static_cast<int>(conflicts.size());
  result.conflicts = conflicts;
  result.tier_weights = row;

  // A null engine skips the event only; the result and the log line are unchanged.
  if (engine) {
    Json types = Json::array();
    Json tiers = Json::array();
    // conflict_types keeps one entry per conflict, while tiers are listed once each in first-seen
    // order.
    std::set<std::string> seen;
    for (const auto& c : conflicts) {
      types.push_back(conflict_type_value(c.conflict_type));
      for (const auto& t : c.tiers_involved) {
        if (seen.insert(t).second) tiers.push_back(t);
      }
    }
    publish_event(*engine, event_type::ARBITRATION_OCCURRED,
                  Json{{"conflict_count", result.conflicts_detected},
                       {"conflict_types", types},
                       {"resolution_strategy", result.resolution_strategy},
                       {"winner_tier", result.winner_tier ? Json(*result.winner_tier)
                                                          : Json(nullptr)},
                       {"tiers_involved", tiers}});
  }
  // Logs "None" as the winner when no contradiction set one.
  named_logger<"korvane.mae.arbitrator">()->info(
      "Arbitration: {} conflicts detected, strategy={}, winner={}", result.conflicts_detected,
      result.resolution_strategy, result.winner_tier.value_or("None"));
  return result;
}

ArbitrationResult arbitrate(Engine* engine, const std::vector<WorkingMemory>& working,
                            const std::vector<EpisodicMemory>& episodic,
                            const std::vector<SemanticMemory>& semantic,
                            const std::string& task_context) {
  // The same vectors go to both steps, so the unified context summarises exactly the memories that
  // were compared.
  return resolve(engine, detect_conflicts(working, episodic, semantic), task_context, working,
                 episodic, semantic);
}

}  // namespace korvane
