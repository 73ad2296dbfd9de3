// The row layer of the two stored memory tables, `episodic_memories` and
// `semantic_memories`: for each table one column list, one typed row as stored, one mapping
// from that row to its record, and the one insert; for both the embedding codec, the text
// list codec and the content decryption path. Every folder that reads or writes these rows
// (memory, admission, inheritance, the metrics row) goes through here, and new SQL over the
// tables (decay, promotion, segmentation, annihilation, the keyword index) selects
// EPISODIC_COLUMNS / SEMANTIC_COLUMNS and reads with read_episodic_row / read_semantic_row.
//
// Column names and the stored text forms (embedding and list JSON) are persisted and must not
// change. Pure functions over a statement or a connection; engine-loop only (like every Db).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "memory/memory_records.h"

namespace korvane {

class EncryptionEngine;

namespace rows {

// --- codecs -------------------------------------------------------------------------------

// Whether an embedding holds values (none and the empty list do not).
bool has_vector(const std::optional<Embedding>& e);

// A stored embedding column as a vector: nothing for NULL, "", JSON null and anything that
// is not a JSON array of numbers; "[]" reads as an empty vector (has_vector() is false). The
// engine's own form ("[0.1, -0.2]") is read without building a JSON tree. Any thread.
std::optional<Embedding> decode_embedding(std::string_view text);
// The same for a nullable column (NULL reads as nothing).
std::optional<Embedding> decode_embedding_column(const std::optional<std::string>& text);
// The stored form: Python's json.dumps of the list, or "null" for none.
std::string encode_embedding(const std::optional<Embedding>& e);

// A stored JSON list of texts (topic and PII tags, source ids); anything else reads as
// empty and non-text items are skipped. encode gives json.dumps of the list.
std::vector<std::string> decode_text_list(const std::optional<std::string>& text);
std::string encode_text_list(const std::vector<std::string>& items);

// --- content ------------------------------------------------------------------------------

// The key reference of content stored without encryption (stored; must not change).
inline constexpr const char* PLAINTEXT_KEY_REF = "mvp-plaintext";

// NULL, "" and "mvp-plaintext" mark content stored as plain text.
bool is_plaintext_key_ref(const std::optional<std::string>& key_ref);

// The readable content of a stored payload: "" for a NULL blob; the blob as UTF-8 (or "")
// for a plain-text key reference; "[encrypted: key destroyed]" when the key is not held;
// otherwise the decrypted text, or "[decrypt failed]" when decryption fails (logged
// as "<failure_label> for key_ref=...: <reason>"). Never throws for bad content.
std::string decrypt_content(EncryptionEngine& encryption, const std::optional<std::string>& blob,
                            const std::optional<std::string>& key_ref, const char* failure_label);

// The exact content of a payload about to be rewritten (a merge into it), never a
// placeholder: writing a placeholder back, or encrypting under a missing key, would destroy
// the stored memory. Nothing when it cannot be read exactly, with `refusal` saying why:
// "stored text is not UTF-8", "its key is not held", "its content does not decrypt".
// `encryption` may be null for a plain-text key reference; it must be ready otherwise.
std::optional<std::string> exact_content(EncryptionEngine* encryption,
                                         const std::optional<std::string>& blob,
                                         const std::optional<std::string>& key_ref,
                                         std::string* refusal);

// --- episodic_memories ----------------------------------------------------------------------

// The columns every read of whole episodic rows selects, in read_episodic_row's order.
inline constexpr const char* EPISODIC_COLUMNS =
    "id, user_id, org_id, encrypted_content, encryption_key_ref, embedding, pii_tags, "
    "classification, topic_tags, confidence_score, relevance_score, access_count, "
    "last_accessed, decay_rate, stability, is_canary, is_decayed, source_type, created_at, "
    "session_id";

// One episodic row with its values as stored (NULL as nothing).
struct EpisodicRow {
  std::string id;
  std::string user_id;
  std::string org_id;
  std::optional<std::string> encrypted_content;
  std::optional<std::string> encryption_key_ref;
  std::optional<std::string> embedding;
  std::optional<std::string> pii_tags;
  std::optional<std::string> classification;
  std::optional<std::string> topic_tags;
  std::optional<double> confidence_score;
  std::optional<double> relevance_score;
  std::optional<int64_t> access_count;
  std::optional<std::string> last_accessed;
  std::optional<double> decay_rate;
  std::optional<double> stability;
  std::optional<int64_t> is_canary;
  std::optional<int64_t> is_decayed;
  std::optional<std::string> source_type;
  std::optional<std::string> created_at;
  std::optional<std::string> session_id;
};

// Reads the row at the statement's current step, selected with EPISODIC_COLUMNS starting at
// column `first`.
EpisodicRow read_episodic_row(const Statement& st, int first = 0);

// A mapped record whose content is still the stored payload: decryption waits until the
// record is known to be returned (open_content).
template <class Record>
struct Sealed {
  Record memory;
  std::optional<std::string> blob;
  std::optional<std::string> key_ref;
};
using SealedEpisodic = Sealed<EpisodicMemory>;

// The record of a row: stored NULLs and zeros read as the record's defaults ("x or default"),
// timestamps parsed. Throws ValidationError for a timestamp that cannot be read.
SealedEpisodic to_episodic(EpisodicRow row);
// Runs a prepared statement that selects EPISODIC_COLUMNS and maps every row.
std::vector<SealedEpisodic> fetch_episodic(Statement& st);
// The record with its readable content (decrypt_content, logged as "Decrypt failed").
EpisodicMemory open_content(EncryptionEngine& encryption, SealedEpisodic sealed);

// Inserts the row of `memory` with its encrypted payload, key reference and content hash;
// `updated_at` is the engine's now. Throws SqliteError.
void insert_episodic(Db& db, const EpisodicMemory& memory, std::string_view blob,
                     const std::string& key_ref, const std::string& content_hash,
                     const std::string& updated_at);

// Writes the vector of episode `id` (computed after its store). False when no row has that
// id. Throws SqliteError.
bool update_episodic_embedding(Db& db, const std::string& id, const Embedding& embedding);

// --- semantic_memories ----------------------------------------------------------------------

inline constexpr const char* SEMANTIC_COLUMNS =
    "id, org_id, user_id, encrypted_content, encryption_key_ref, embedding, "
    "pattern_description, confidence_score, source_episodic_count, source_episodic_ids, "
    "pii_verified_clean, created_at";

// SEMANTIC_COLUMNS for the searches that answer patterns without their sources: the ids
// read as NULL (an empty list in the record; source_episodic_count still counts them). A
// pattern of a busy topic lists thousands of ids, and reading them made each recall parse
// every candidate's list (0.6 s a recall at 27,000 memories).
inline constexpr const char* SEMANTIC_COLUMNS_WITHOUT_SOURCES =
    "id, org_id, user_id, encrypted_content, encryption_key_ref, embedding, "
    "pattern_description, confidence_score, source_episodic_count, NULL, "
    "pii_verified_clean, created_at";

struct SemanticRow {
  std::string id;
  std::string org_id;
  std::optional<std::string> user_id;
  std::optional<std::string> encrypted_content;
  std::optional<std::string> encryption_key_ref;
  std::optional<std::string> embedding;
  std::optional<std::string> pattern_description;
  std::optional<double> confidence_score;
  std::optional<int64_t> source_episodic_count;
  std::optional<std::string> source_episodic_ids;
  std::optional<int64_t> pii_verified_clean;
  std::optional<std::string> created_at;
};

SemanticRow read_semantic_row(const Statement& st, int first = 0);
using SealedSemantic = Sealed<SemanticMemory>;
// Throws ValidationError for a created_at that cannot be read.
SealedSemantic to_semantic(SemanticRow row);
std::vector<SealedSemantic> fetch_semantic(Statement& st);
// Logged as "Semantic decrypt failed".
SemanticMemory open_content(EncryptionEngine& encryption, SealedSemantic sealed);

void insert_semantic(Db& db, const SemanticMemory& memory, std::string_view blob,
                     const std::string& key_ref, const std::string& updated_at);

// The admission metrics document lives in one semantic row without payload or embedding:
// replaced whole, read back by its pattern_description.
void replace_metrics_row(Db& db, std::string_view id, std::string_view owner,
                         std::string_view key_ref, const std::string& document,
                         const std::string& now);
// The row's pattern_description: nothing when there is no such row; an empty optional
// inside when the column is NULL.
std::optional<std::optional<std::string>> read_pattern_description(Db& db, std::string_view id);

}  // namespace rows
}  // namespace korvane
