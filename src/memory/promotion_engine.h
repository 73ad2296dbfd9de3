// The promotion engine: when MIN_CLUSTER_SIZE live episodic memories of a user share a topic
// and no semantic memory of that user carries the topic yet, their most frequent words (with
// personal data stripped) become one semantic pattern, linked back to its sources by
// PROMOTED_TO edges and offered to the cross-project global pool. Episodic sources are only
// read. A topic is promoted at most once per user.
//
// Coroutines and pure functions on a Project; engine-loop only. The callers hold the
// daemon's write lock; the engine takes none. The pool hand-off is passed in by the caller
// (the inheritance folder sits above memory), so this layer stays below it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"
#include "memory/memory_records.h"

namespace korvane::promotion {

// Live episodic memories a topic needs.
inline constexpr int64_t MIN_CLUSTER_SIZE = 5;
// Theme words kept in a description, each seen at least MIN_THEME_COUNT times.
inline constexpr size_t MAX_THEMES = 5;
inline constexpr int64_t MIN_THEME_COUNT = 2;

struct PromotionCandidate {
  std::string topic;
  int64_t count = 0;  // memories found
  std::vector<std::string> memory_ids;
  std::vector<std::string> memory_contents;  // decrypted, same order as memory_ids
  std::string user_id;
  std::string org_id;
  // The pattern's description, strip_pii(extract_pattern(memory_contents, topic)), when it
  // was worked out beforehand (off the engine loop: it runs every personal-data pattern over
  // every content); execute_promotion works it out itself when it is empty.
  std::optional<std::string> description;
};

// The description a candidate is promoted with: strip_pii(extract_pattern(...)). Pure; safe
// on any thread.
std::string describe_candidate(const PromotionCandidate& candidate);

struct PromotionResult {
  int64_t candidates_found = 0;
  int64_t promotions_executed = 0;
  std::vector<std::string> semantic_memories_created;
  std::vector<std::string> patterns_discovered;
  // {"candidates_found", "promotions_executed", "semantic_memories_created",
  // "patterns_discovered"}
  Json to_json() const;
};

// Offers a freshly stored semantic memory of `project` to the global pool. Failures it
// throws are logged ("Global promotion skipped: ...") and never stop the cycle.
using GlobalHandoff = std::function<void(Project& project, const std::string& semantic_id)>;

// The promotion engine's own personal-data table (fourteen patterns, case-insensitive,
// applied in order, each match replaced by its token: "[PHONE]", "[EMAIL]", "[CARD]",
// "[IBAN]", "[TC_ID]", "[DATE]", "[AMOUNT]", "[PERSON]", "[TIME]"). Not the admission
// airlock's table. Pure; any thread.
std::string strip_pii(std::string_view text);

// The pattern description of a cluster: "User frequently discusses {topic}-related topics.
// Key themes: {w1, w2, ...}." with the (at most five) most frequent words of three or more
// word characters seen at least twice (ties by first appearance), stop words and the words
// of the stripping tokens left out, then an optional sentiment sentence. Pure; any thread.
std::string extract_pattern(const std::vector<std::string>& contents, const std::string& topic);

// The candidate search in steps, so a caller holding a write lock can release it between
// them: each step groups the live memories of the next `max_topics` topics (in topic-name
// order). The project must be ready (ensure_ready). Engine loop only.
class CandidateScan {
 public:
  CandidateScan(Project& project, std::string user_id);
  // Scans the next topics (0: all that remain); false once none is left. Throws SqliteError.
  bool step(size_t max_topics = 0);
  // The candidates found, most memories first (ties in topic-name order); logs the count.
  std::vector<PromotionCandidate> finish();

 private:
  Project& project_;
  std::string user_id_;
  std::optional<std::string> after_topic_;
  std::vector<PromotionCandidate> found_;
};

// Topics scanned per step by the scheduler's promotion job (about 20 ms a step at 100
// memories a topic).
inline constexpr size_t PROMOTION_SCAN_TOPICS = 100;

// True when a semantic memory of `user_id` already carries `topic` (then it is not promoted
// again). Throws SqliteError.
bool topic_has_pattern(Project& project, const std::string& user_id, const std::string& topic);

// Topics with at least MIN_CLUSTER_SIZE live memories of `user_id` (most memories first)
// that no semantic memory of the user carries, each with its memories decrypted (as
// placeholders when they cannot be). Throws SqliteError.
boost::asio::awaitable<std::vector<PromotionCandidate>> check_promotion_candidates(
    Project& project, std::string user_id);

// Stores the candidate's pattern as a semantic memory (confidence min(0.5 + 0.1 * count, 1))
// with PROMOTED_TO edges from every source, publishes "promotion_triggered" and answers the
// stored memory. Throws the semantic store's and SQLite's errors.
boost::asio::awaitable<SemanticMemory> execute_promotion(Project& project,
                                                         PromotionCandidate candidate);

// Promotes one candidate and counts it in `result`; when the setting `inheritance_enabled`
// is on and `handoff` is given, the new pattern is handed to it (its failure is logged).
boost::asio::awaitable<void> promote_candidate(Project& project, PromotionCandidate candidate,
                                               const GlobalHandoff& handoff,
                                               PromotionResult& result);

// The full check for `user_id`: every candidate in order is promoted; when the setting
// `inheritance_enabled` is on and `handoff` is given, each new pattern is handed to it.
// A failure while storing or linking one promotion propagates; earlier ones stay.
boost::asio::awaitable<PromotionResult> run_promotion_check(Project& project, std::string user_id,
                                                            GlobalHandoff handoff = {});

}  // namespace korvane::promotion
