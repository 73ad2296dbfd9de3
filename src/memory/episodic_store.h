// Episodic memory (tier 2): one row of `episodic_memories` per long-term memory, its content
// encrypted under a fresh data key, its embedding in plaintext beside it, and a small graph
// around it (topic rows; a FOLLOWED_BY edge from the previous memory of the session, which
// is also their SAME_SESSION link; RELATED_TO edges to similar ones). Memories sharing a tag are
// topic neighbours, read from the topic rows (topic_neighbours) rather than stored as edges.
// Queries rank by similarity times decayed relevance (relevance alone without a model) and
// reinforce what they return.
//
// Free functions on a Project; engine-loop only. The coroutines await the encryption
// engine's ready step and the embedding model on the worker pool; their SQL runs
// synchronously on the loop and no transaction is held across a suspension. Database
// errors propagate; content that cannot be decrypted never does (it reads as a placeholder).
// Callers that write (store, query) hold the daemon's write lock when they need one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"
#include "memory/memory_rows.h"
#include "memory/memory_records.h"

namespace korvane {

class EncryptionEngine;

namespace episodic {

// Cosine similarity from which a RELATED_TO edge is made.
inline constexpr double SIMILARITY_THRESHOLD = 0.7;
// Recent rows compared with a new memory for RELATED_TO edges.
inline constexpr int64_t SIMILARITY_CANDIDATES = 50;
// Topic neighbours of an episode: per topic, this many episodes of the same user on each
// side of it in the topic's store order.
inline constexpr int64_t TOPIC_NEIGHBOURS = SIMILARITY_CANDIDATES;
// Distinct query words (of three or more characters, first ones first) looked up as topics.
inline constexpr int64_t TOPIC_QUERY_WORDS = 64;
// Topic hits a query adds to its recent window.
inline constexpr int64_t TOPIC_CANDIDATES = 20;
// With the keyword index: candidates it adds per requested result (at most 400). A
// candidate scores
//     r * (b + t)                              without a model,
//     r * (b + (1 - w) * t + w * similarity)   with one,
// t being its text score over the best text score among the candidates (0 to 1), b the
// floor of a candidate without a text match, and r = 1 - d + d * relevance, so decay still
// orders memories without letting an old exact match lose to a fresh loose one. b, d and
// the neighbour share are keyword::IndexingOptions (0.05, 0.2, 0.3); w is SIMILARITY_WEIGHT.
inline constexpr int64_t INDEX_CANDIDATE_FACTOR = 6;
inline constexpr int64_t MAX_INDEX_CANDIDATES = 400;
inline constexpr double SIMILARITY_WEIGHT = 0.5;
// A query with content words answers only memories sharing one of them or, with a model,
// at least this close in meaning. A result's `similarity_score` is then its match, 0 to 1:
// r * (k * c + (1 - k) * t), c being the share of the query's words (by rarity) it holds,
// t its text score over the best and k keyword::IndexingOptions::coverage_weight; without
// the index, c alone. A match below keyword::RELATIVE_MATCH_FLOOR of the best is left out.
inline constexpr double MEANING_MATCH_THRESHOLD = 0.3;
// A memory superseded by a later one keeps this share of its match.
inline constexpr double SUPERSEDED_WEIGHT = 0.5;
// get_related answers at most this many memories, and expands at most this many per level.
inline constexpr int64_t MAX_RELATED = 20;
inline constexpr int64_t MAX_RELATED_EXPANDED = 200;

// Relationship types (column `relationship_type`; stored, must not change).
inline constexpr const char* RELATED_TO = "RELATED_TO";
// Written by older versions only, beside each FOLLOWED_BY edge (which now stands for both);
// rows of old databases are left in place and not read.
inline constexpr const char* SAME_SESSION = "SAME_SESSION";
// Written by older versions only (topic neighbours are now read from memory_topics); rows
// of old databases are left in place and not read.
inline constexpr const char* SAME_TOPIC = "SAME_TOPIC";
inline constexpr const char* FOLLOWED_BY = "FOLLOWED_BY";
// From an older memory to the later one that corrects or replaces it.
inline constexpr const char* SUPERSEDED_BY = "SUPERSEDED_BY";
inline constexpr const char* PROMOTED_TO = "PROMOTED_TO";

// Key reference of rows written before encryption existed: their blob is plain UTF-8.
using rows::PLAINTEXT_KEY_REF;

// One memory of a topic cluster: its id, decrypted content and stored `created_at` text.
struct ClusterMemory {
  std::string id;
  std::string content;
  std::string created_at;
};

// A topic with three or more live memories of one user, newest memory first.
struct TopicCluster {
  std::string topic;
  int64_t count = 0;
  std::vector<ClusterMemory> memories;
  // {"topic", "count", "memories": [{"id", "content", "created_at"}, ...]}
  Json to_json() const;
};

// Stores `memory` and returns its id. Computes the embedding (replacing any given one),
// encrypts the content under a fresh "memory" key (ignoring `encrypted_content`), and
// writes the row, its key, its topics and its session and topic edges in one transaction;
// RELATED_TO edges follow in a second transaction. Publishes "memory_stored".
// Throws SqliteError (nothing of the first transaction is left behind, the key included)
// or the encryption engine's errors; a failure after the first commit leaves the row
// without similarity edges. `within_transaction`, when given, runs inside the first
// transaction after the row and its edges are written: what it writes commits or rolls
// back with them, and what it throws fails the store.
//
// With EmbedWhen::kAfterStore the store does not wait for the model: the row is written
// without a vector (found by words until it has one) and no RELATED_TO edges are made; the
// caller brings the vector later with attach_embedding.
enum class EmbedWhen { kBeforeStore, kAfterStore };
boost::asio::awaitable<std::string> store(Project& project, EpisodicMemory memory,
                                          std::function<void()> within_transaction = {},
                                          EmbedWhen embed = EmbedWhen::kBeforeStore);

// Writes the vector of a memory stored with EmbedWhen::kAfterStore and makes its RELATED_TO
// edges to the SIMILARITY_CANDIDATES newest live memories of `user_id` (similarity >=
// SIMILARITY_THRESHOLD), in one transaction. False, writing nothing, when the row is gone.
// Engine loop, no suspension; the caller holds the write lock. Throws SqliteError.
bool attach_embedding(Project& project, const std::string& memory_id, const std::string& user_id,
                      const Embedding& embedding);

// What query() ranks a candidate by.
struct RankInput {
  double relevance = 0;              // the memory's relevance_score
  std::optional<double> similarity;  // cosine with the query's embedding (memories with one)
  double text = 0;                   // keyword text score over the best candidate's, 0 to 1
};
struct RankOptions {
  bool by_text = false;           // the keyword index gave the text scores
  bool query_has_vector = false;  // the query has an embedding
  double text_base = 0.05;        // keyword::IndexingOptions
  double relevance_weight = 0.2;
};

// query()'s order: indices of `candidates` best first, at most `limit`, equal scores in
// the given order. Without text scores a candidate scores (similarity, or 0.5 without
// one) * relevance; with them, as INDEX_CANDIDATE_FACTOR describes. Pure.
std::vector<size_t> rank_candidates(const std::vector<RankInput>& candidates,
                                    const RankOptions& options, size_t limit);

// Live memories of `user_id` for `query_text`, best first, at most `limit` (none when
// `limit` <= 0): the 2 * limit most recent with relevance >= min_relevance plus up to 20
// topic hits, ranked by (similarity, or 0.5 without one) * relevance. Each returned memory
// carries metadata.similarity_score when it has an embedding, is reinforced with
// update_access (the records hold the values from before), and only returned memories are
// decrypted. Publishes "memory_queried". Throws SqliteError.
boost::asio::awaitable<std::vector<EpisodicMemory>> query(Project& project, std::string user_id,
                                                          std::string query_text,
                                                          int64_t limit = 20,
                                                          double min_relevance = 0.15);

// A memory an agent's recall answers and the match it was ranked by: 0 to 1, or nullopt
// for a query without content words and no model (the newest-first window).
using RecallHit = Scored<EpisodicMemory>;

// What an agent's recall asks: memories of `user_id` that answer `query_text`, best first,
// at most `limit`. When the query has content words (as the keyword index analyses them),
// only memories sharing one of them (or, with a model, at least MEANING_MATCH_THRESHOLD
// close in meaning) are candidates, each with its match as its score; a decayed memory is
// among them when its words match (its faded relevance ranks it lower). A query without
// content words gets the newest live memories by relevance (relevance >= 0.15), as query()
// gives them. With the keyword index on, the first call of a process waits until the
// stored index rows are loaded. A memory that a later one superseded ranks below it, with
// metadata.superseded_by naming that memory. Reinforces what it returns; publishes
// "memory_queried". Throws SqliteError.
boost::asio::awaitable<std::vector<RecallHit>> recall_query(Project& project,
                                                            std::string user_id,
                                                            std::string query_text,
                                                            int64_t limit);

// Any row (decayed or not), or nullopt; no side effects.
boost::asio::awaitable<std::optional<EpisodicMemory>> get(Project& project, std::string memory_id);

// Live memories reached from `memory_id` over RELATED_TO edges walked in both directions and
// over topic neighbours, up to `depth` steps (at least one; decayed memories are walked
// through), without the memory itself; at most 20, nearer levels first, in no particular
// order within a level. Stored SAME_TOPIC rows of older databases are not read.
boost::asio::awaitable<std::vector<EpisodicMemory>> get_related(Project& project,
                                                                std::string memory_id,
                                                                int64_t depth = 2);

// Topic neighbours of `memory_id`, nearest first per topic: for each of its topics, the
// TOPIC_NEIGHBOURS episodes of the same user stored just before it and just after it in that
// topic (memory_topics in store order), each once, the memory itself left out. Decayed
// episodes count. Empty for an id that is no episode. Engine loop; throws SqliteError.
std::vector<std::string> topic_neighbours(Db& db, const std::string& memory_id);

// One reinforcing access: access_count + 1, stability + 0.1 up to 3.0, last_accessed and
// updated_at set to the wall-clock UTC time. Joins the caller's open transaction if any,
// else commits by itself. Unknown ids change nothing. Throws SqliteError.
void update_access(Project& project, const std::string& memory_id);

// Topics with three or more live memories of `user_id`, most memories first.
boost::asio::awaitable<std::vector<TopicCluster>> find_topic_clusters(Project& project,
                                                                      std::string user_id);

// Live memories of `user_id` with relevance >= min_relevance, by relevance then recency, at
// most `limit` (none when `limit` <= 0). `tier` is accepted and not used. No side effects.
boost::asio::awaitable<std::vector<EpisodicMemory>> get_user_memories(Project& project,
                                                                      std::string user_id,
                                                                      std::string tier = "episodic",
                                                                      int64_t limit = 50,
                                                                      double min_relevance = 0.15);

// rows::decrypt_content with the episodic log label. The readable content of a stored
// payload: "" for a NULL blob; the blob as UTF-8 (or "")
// for a legacy key reference (NULL, "" or "mvp-plaintext"); "[encrypted: key destroyed]"
// when the key is not held; otherwise the decrypted text, or "[decrypt failed]" when
// decryption fails (logged as "<failure_label> for key_ref=...: <reason>"). Never throws
// for bad content.
std::string decrypt_content(EncryptionEngine& encryption, const std::optional<std::string>& blob,
                            const std::optional<std::string>& key_ref,
                            const char* failure_label = "Decrypt failed");

}  // namespace episodic
}  // namespace korvane
