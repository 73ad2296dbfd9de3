/*
 * Finds topics where a user has enough live episodic memories and no semantic pattern yet,
 * describes their shared themes with personal data stripped, and stores that description as a
 * semantic memory linked back to its sources. CandidateScan walks topics in name order in bounded
 * steps and decrypts each qualifying topic's episodes; finish() orders the candidates by size.
 * execute_promotion stores the pattern, writes PROMOTED_TO relationships in one transaction and
 * publishes an event. promote_candidate records the outcome in a PromotionResult and may pass the
 * new memory to the global handoff, while run_promotion_check chains these steps for one user.
 */
#include "memory/promotion_engine.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/regex.h"
#include "base/secrets.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "foundation/events.h"
#include "foundation/seams.h"
#include "memory/episodic_store.h"
#include "memory/semantic_store.h"

namespace korvane::promotion {

namespace {

// A compiled pattern together with the literal token that replaces each of its matches.
struct PiiPattern {
  Regex regex;
  const char* token;
};

// Applied in this order; the order matters (a phone number must not be read as a card).
const std::vector<PiiPattern>& pii_patterns() {
  // Built once on first use and compiled case-insensitive. Example of why order matters:
  // "05321234567" has eleven digits and would match [TC_ID], but the first phone pattern replaces
  // it earlier.
  static const std::vector<PiiPattern> patterns = [] {
    const std::pair<const char*, const char*> table[] = {
        {R"(\b0?[5]\d{9}\b)", "[PHONE]"},
        {R"(\+90\s?\d{3}\s?\d{3}\s?\d{2}\s?\d{2})", "[PHONE]"},
        {R"(\+\d{1,3}[\s-]?\(?\d{1,4}\)?[\s-]?\d{3,4}[\s-]?\d{3,4})", "[PHONE]"},
        {R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)", "[EMAIL]"},
        {R"(\b\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4}\b)", "[CARD]"},
        {R"(\b[A-Z]{2}\d{2}[\s]?\d{4}[\s]?\d{4}[\s]?\d{4}[\s]?\d{4}[\s]?\d{2,4}\b)", "[IBAN]"},
        {R"(\b\d{11}\b)", "[TC_ID]"},
        {R"(\b\d{1,2}[./]\d{1,2}[./]\d{2,4}\b)", "[DATE]"},
        {R"(\b\d{4}-\d{2}-\d{2}\b)", "[DATE]"},
        {R"(\b\d{1,3}(?:[.,]\d{3})*(?:[.,]\d{2})?\s?(?:TL|₺|USD|\$|EUR|€)\b)", "[AMOUNT]"},
        {R"(\b(?:TL|₺|USD|\$|EUR|€)\s?\d{1,3}(?:[.,]\d{3})*(?:[.,]\d{2})?\b)", "[AMOUNT]"},
        {R"(\b\d+(?:\.\d+)?\s*(?:milyon|milyar|bin|million|billion|thousand)\b)", "[AMOUNT]"},
        {R"(\b(?:Bay|Bayan|Mr|Mrs|Ms|Dr)\s+[A-ZÇĞİÖŞÜ][a-zçğıöşü]+(?:\s+[A-ZÇĞİÖŞÜ][a-zçğıöşü]+)*\b)",
         "[PERSON]"},
        {R"(\b\d{1,2}:\d{2}(?::\d{2})?\b)", "[TIME]"},
    };
    std::vector<PiiPattern> out;
    for (const auto& [pattern, token] : table) {
      out.push_back(PiiPattern{Regex(pattern, Regex::kIgnoreCase), token});
    }
    return out;
  }();
  return patterns;
}

const Regex& word_regex() {
  // Only words of three or more word characters are counted as possible themes.
  static const Regex re(R"(\b\w{3,}\b)");
  return re;
}

const std::unordered_set<std::string>& stop_words() {
  static const std::unordered_set<std::string> words = {
      "bir", "ve",   "ile",  "için", "bu", "da",    "de",    "mi",       "mı",    "the",  "a",
      "an",  "and",  "or",   "for",  "is", "are",   "was",   "in",       "on",    "at",   "to",
      "of",  "with", "that", "this", "ne", "nasıl", "neden", "hakkında", "about", "what", "how"};
  return words;
}

// The words of the stripping tokens once lower-cased ("[TC_ID]" is one word: "_" is a word
// character).
const std::unordered_set<std::string>& token_words() {
  static const std::unordered_set<std::string> words = {
      "phone", "email", "card", "iban", "tc_id", "date", "amount", "person", "time"};
  return words;
}

const std::unordered_set<std::string>& negative_words() {
  // Used only to choose the sentiment sentence; a word counts only if it survived as a theme.
  static const std::unordered_set<std::string> words = {
      "high", "issue", "sorun", "problem", "complaint", "expensive", "pahalı", "yüksek", "şikayet"};
  return words;
}

const std::unordered_set<std::string>& positive_words() {
  static const std::unordered_set<std::string> words = {
      "iyi", "good", "great", "happy", "harika", "memnun", "satisfied", "teşekkür"};
  return words;
}

}  // namespace

// Serialises the two counters and the id and description lists under fixed keys.
Json PromotionResult::to_json() const {
  Json j = Json::object();
  j["candidates_found"] = candidates_found;
  j["promotions_executed"] = promotions_executed;
  j["semantic_memories_created"] = semantic_memories_created;
  j["patterns_discovered"] = patterns_discovered;
  return j;
}

std::string strip_pii(std::string_view text) {
  // Credentials first, whole, so no pattern below leaves a piece of one in a description
  // that the global pool and team sync share.
  std::string out = strip_secrets(text);
  // Each pattern runs on the output of the one before, so later patterns see tokens instead of the
  // text those tokens replaced.
  for (const auto& p : pii_patterns()) {
    // The tokens hold no backslash or group reference, so they are literal replacements.
    out = p.regex.sub(p.token, out);
  }
  return out;
}

// Themes are the words counted across all contents, kept when seen at least MIN_THEME_COUNT times,
// ordered by count and capped at MAX_THEMES. Example: themes "price, high, delivery" hold one
// negative word and no positive one, so the dissatisfaction sentence is added. When no word
// qualifies, the list after "Key themes:" is empty.
std::string extract_pattern(const std::vector<std::string>& contents, const std::string& topic) {
  // Counts in order of first appearance, so that ties keep that order.
  std::vector<std::pair<std::string, int64_t>> counts;
  std::unordered_map<std::string, size_t> index;
  for (const auto& content : contents) {
    // Lowered after stripping, so the tokens arrive as "[phone]" and similar, and token_words
    // drops their word part.
    const std::string lowered = py_lower(strip_pii(content));
    for (const auto& m : word_regex().finditer(lowered)) {
      const std::string& word = m.group();
      if (stop_words().count(word) || token_words().count(word)) continue;
      // index maps each word to its slot in counts; only the first sighting appends a slot.
      auto [it, inserted] = index.emplace(word, counts.size());
      if (inserted) counts.emplace_back(word, 0);
      ++counts[it->second].second;
    }
  }
  std::vector<std::pair<std::string, int64_t>> kept;
  for (auto& c : counts) {
    if (c.second >= MIN_THEME_COUNT) kept.push_back(std::move(c));
  }
  // stable_sort keeps the first-appearance order among words with equal counts.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (kept.size() > MAX_THEMES) kept.resize(MAX_THEMES);

  std::vector<std::string> themes;
  int negative = 0;
  int positive = 0;
  for (const auto& [word, n] : kept) {
    themes.push_back(word);
    if (negative_words().count(word)) ++negative;
    if (positive_words().count(word)) ++positive;
  }
  std::string description = "User frequently discusses " + topic +
                            "-related topics. Key themes: " + py_join(themes, ", ") + ".";
  // Equal counts, including zero for both, add no sentiment sentence.
  if (negative > positive) {
    description += " Sentiment: tends to express dissatisfaction regarding " + topic + ".";
  } else if (positive > negative) {
    description += " Sentiment: generally positive about " + topic + ".";
  }
  return description;
}

std::string describe_candidate(const PromotionCandidate& candidate) {
  // Stripped once more because the topic goes into the description verbatim, while extract_pattern
  // stripped only the contents.
  return strip_pii(extract_pattern(candidate.memory_contents, candidate.topic));
}

bool topic_has_pattern(Project& project, const std::string& user_id, const std::string& topic) {
  // The topic has a pattern when any semantic memory of this user is indexed under it; LIMIT 1
  // stops at the first match.
  auto st = project.db().prepare(
      "SELECT sm.id FROM semantic_memories sm JOIN memory_topics mt ON mt.memory_id = sm.id "
      "WHERE sm.user_id = ? AND mt.topic_name = ? LIMIT 1");
  st.bind_all(user_id, topic);
  return st.step();
}

CandidateScan::CandidateScan(Project& project, std::string user_id)
    : project_(project), user_id_(std::move(user_id)) {}

// Reads up to max_topics topic groups after the last topic seen (0 binds -1, which SQLite treats
// as no limit). It keeps topics with at least MIN_CLUSTER_SIZE live memories and no pattern, and
// returns true only when the page was full: with max_topics 50, reading 50 rows gives true and
// reading 37 gives false.
bool CandidateScan::step(size_t max_topics) {
  Db& db = project_.db();
  // Walks the (topic, memory) index in topic order, so a step reads only its own topics.
  std::vector<std::pair<std::string, int64_t>> topics;
  size_t scanned = 0;
  {
    // Topics drive the join (CROSS JOIN fixes the order) and the range is sought in the
    // index: two texts rather than an "IS NULL OR" test.
    auto st = db.prepare(std::string(
                             "SELECT mt.topic_name, COUNT(*) FROM memory_topics mt "
                             "CROSS JOIN episodic_memories em ON em.id = mt.memory_id "
                             "WHERE em.user_id = ?1 AND em.is_decayed = 0 ") +
                         (after_topic_ ? "AND mt.topic_name > ?2 " : "AND ?2 IS NULL ") +
                         "GROUP BY mt.topic_name ORDER BY mt.topic_name LIMIT ?3");
    st.bind(1, user_id_);
    // Binds NULL on the first step, where the query's "?2 IS NULL" test is then true.
    st.bind(2, after_topic_);
    st.bind(3, max_topics == 0 ? int64_t{-1} : static_cast<int64_t>(max_topics));
    while (st.step()) {
      ++scanned;
      // Advances on every row, skipped topics included, so the next step resumes after the last
      // topic it saw.
      after_topic_ = st.text(0);
      if (st.integer(1) >= MIN_CLUSTER_SIZE) topics.emplace_back(st.text(0), st.integer(1));
    }
  }
  EncryptionEngine& encryption = get_encryption_engine(project_);
  for (const auto& [topic, count] : topics) {
    if (topic_has_pattern(project_, user_id_, topic)) continue;
    PromotionCandidate c;
    c.topic = topic;
    c.user_id = user_id_;
    auto st = db.prepare(
        "SELECT em.id, em.encrypted_content, em.encryption_key_ref, em.org_id "
        "FROM episodic_memories em JOIN memory_topics mt ON mt.memory_id = em.id "
        "WHERE mt.topic_name = ? AND em.user_id = ? AND em.is_decayed = 0");
    st.bind_all(topic, user_id_);
    while (st.step()) {
      std::optional<std::string> blob;
      if (!st.is_null(1)) blob = st.blob(1);
      c.memory_ids.push_back(st.text(0));
      // Contents are decrypted here, so each candidate carries readable text into
      // describe_candidate.
      c.memory_contents.push_back(episodic::decrypt_content(encryption, blob, st.text_opt(2)));
      // The first row with a non-empty org id sets the candidate's org.
      if (c.org_id.empty()) c.org_id = st.text_opt(3).value_or("");
    }
    // The rows actually read by this query, not the grouped count from the first query.
    c.count = static_cast<int64_t>(c.memory_ids.size());
    found_.push_back(std::move(c));
  }
  return max_topics != 0 && scanned == max_topics;
}

std::vector<PromotionCandidate> CandidateScan::finish() {
  // Largest clusters first; stable, so equal counts keep the topic order of the scan.
  std::stable_sort(found_.begin(), found_.end(),
                   [](const PromotionCandidate& a, const PromotionCandidate& b) {
                     return a.count > b.count;
                   });
  named_logger<"korvane.tcmg.promotion">()->info("Found {} promotion candidates for user {}",
                                                 found_.size(), user_id_);
  return std::move(found_);
}

boost::asio::awaitable<std::vector<PromotionCandidate>> check_promotion_candidates(
    Project& project, std::string user_id) {
  co_await ensure_ready(project);
  CandidateScan scan(project, std::move(user_id));
  // Repeats step() until it reports that no further page may follow.
  while (scan.step()) {
  }
  co_return scan.finish();
}

boost::asio::awaitable<SemanticMemory> execute_promotion(Project& project,
                                                         PromotionCandidate candidate) {
  // A description supplied by the caller is used as given, without stripping.
  const std::string description =
      candidate.description ? *candidate.description : describe_candidate(candidate);
  // 0.5 plus 0.1 per source, capped at 1.0: 3 sources give 0.8, and 5 or more give 1.0.
  const double confidence = std::min(0.5 + 0.1 * static_cast<double>(candidate.count), 1.0);

  SemanticMemory memory(new_record_stamp(project.engine()), candidate.user_id, candidate.org_id,
                        "Generalized insight about " + candidate.topic + ": " + description);
  memory.pattern_description = description;
  memory.confidence_score = confidence;
  memory.source_episodic_count = candidate.count;
  memory.source_episodic_ids = candidate.memory_ids;
  memory.pii_verified_clean = true;
  memory.topic_tags = {candidate.topic};
  // The id returned by the store is the one used for the links and set on the returned record.
  const std::string semantic_id = co_await semantic::store(project, memory);

  {
    Db& db = project.db();
    // One transaction for all links; OR IGNORE skips a row that a uniqueness constraint rejects
    // instead of aborting the batch.
    Transaction tx(db);
    for (const auto& source : candidate.memory_ids) {
      db.run(
          "INSERT OR IGNORE INTO memory_relationships (id, source_id, target_id, "
          "relationship_type) VALUES (?, ?, ?, ?)",
          engine_uuid4(project.engine()), source, semantic_id, episodic::PROMOTED_TO);
    }
    tx.commit();
  }

  Json fields = Json::object();
  fields["from_memories"] = candidate.memory_ids;
  fields["to_semantic"] = semantic_id;
  fields["pattern"] = description;
  fields["topic"] = candidate.topic;
  fields["source_count"] = candidate.count;
  fields["confidence"] = confidence;
  fields["user_id"] = candidate.user_id;
  publish_event(project.engine(), "promotion_triggered", std::move(fields));
  // Logs the topic's length in code points, not the topic text.
  named_logger<"korvane.tcmg.promotion">()->info(
      "Promotion executed: {} episodic -> semantic {} (topic of {} characters, confidence={})",
      candidate.count, semantic_id, cp_len(candidate.topic), py_float_repr(confidence));
  memory.id = semantic_id;
  co_return memory;
}

boost::asio::awaitable<void> promote_candidate(Project& project, PromotionCandidate candidate,
                                               const GlobalHandoff& handoff,
                                               PromotionResult& result) {
  SemanticMemory memory = co_await execute_promotion(project, std::move(candidate));
  ++result.promotions_executed;
  result.semantic_memories_created.push_back(memory.id);
  result.patterns_discovered.push_back(memory.pattern_description);
  // The handoff runs only with inheritance enabled and a handoff given; a failure is logged at
  // debug level and leaves the stored promotion in place.
  if (project.engine().get_settings().inheritance_enabled && handoff) {
    try {
      handoff(project, memory.id);
    } catch (const std::exception& e) {
      named_logger<"korvane.tcmg.promotion">()->debug("Global promotion skipped: {}", e.what());
    }
  }
}

// Candidates are promoted one after another in finish()'s order; an exception from one promotion
// propagates and leaves the remaining candidates unpromoted.
boost::asio::awaitable<PromotionResult> run_promotion_check(Project& project, std::string user_id,
                                                            GlobalHandoff handoff) {
  PromotionResult result;
  auto candidates = co_await check_promotion_candidates(project, user_id);
  result.candidates_found = static_cast<int64_t>(candidates.size());
  for (auto& candidate : candidates) {
    co_await promote_candidate(project, std::move(candidate), handoff, result);
  }
  co_return result;
}

}  // namespace korvane::promotion
