// Semantic memory (tier 3): generalised patterns about a topic, promoted from clusters of
// episodic memories, one row of `semantic_memories` each. The content is encrypted under a
// fresh data key; the short pattern description stays in plaintext beside it, because the
// global pool and team sync share it. Patterns do not decay and reading them never writes.
// Topic rows are shared with episodic memory, but records read back carry no topic tags.
//
// Free functions on a Project; engine-loop only. The coroutines await the encryption
// engine's ready step and the embedding model on the worker pool; their SQL runs on the
// loop and no transaction is held across a suspension. Callers: promotion stores, recall
// queries (org "local", user "local"), the prime cache reads the user profile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/engine.h"
#include "memory/memory_records.h"

namespace korvane {

class EncryptionEngine;

namespace semantic {

// Stores `memory` and returns its id: embeds "<pattern_description> <content>", encrypts the
// content under a fresh "memory" key, and writes the row, its key and its topics in one
// transaction (all or nothing). Publishes "memory_stored" (tier "semantic").
// Throws SqliteError or the encryption engine's errors; nothing is left behind then.
boost::asio::awaitable<std::string> store(Project& project, SemanticMemory memory);

// The `limit` patterns of `org_id` most similar to `query_text` (none when `limit` <= 0):
// the 3 * limit newest (of `user_id` or with no user, when a user is given), ordered by
// cosine similarity with the query, a pattern without one counting as 0, ties keeping
// recency. Patterns compared carry metadata.similarity_score. Without a model this is the
// `limit` newest. Patterns come without their source ids (source_episodic_count counts
// them): a busy topic's pattern lists thousands. No side effects, no event. Throws SqliteError; a stored timestamp that
// cannot be read throws ValidationError.
boost::asio::awaitable<std::vector<SemanticMemory>> query(Project& project, std::string org_id,
                                                          std::optional<std::string> user_id,
                                                          std::string query_text,
                                                          int64_t limit = 10);

// Every pattern of `user_id`, highest confidence first, without source ids (as query()).
// No side effects.
boost::asio::awaitable<std::vector<SemanticMemory>> get_user_profile(Project& project,
                                                                     std::string user_id);

// rows::decrypt_content with the semantic log label: the readable content of a stored
// semantic payload, with the same steps and placeholders as episodic content; a failed decryption is logged as "Semantic decrypt failed for
// key_ref=...". Never throws for bad content.
std::string decrypt_content(EncryptionEngine& encryption, const std::optional<std::string>& blob,
                            const std::optional<std::string>& key_ref);

}  // namespace semantic
}  // namespace korvane
