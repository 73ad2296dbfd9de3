/*
 * Converts rows of the episodic_memories and semantic_memories tables to memory records and writes
 * records back. Reading takes two steps: read_*_row copies a SELECT's consecutive columns into a
 * raw row of nullable values, and to_* turns that row into a Sealed record whose content is still
 * empty, keeping the stored blob and key ref beside it. open_content then decrypts the blob into
 * content. Embeddings and tag lists are stored as JSON text through the codecs here, and
 * decrypt_content and exact_content are the two ways of reading content.
 */
#include "memory/memory_rows.h"

#include <charconv>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "memory/embedder.h"

namespace korvane::rows {

namespace {

// These are exactly the four whitespace characters JSON allows between tokens.
bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A NULL column reads as nullopt rather than 0, so the converters below can tell "absent" apart
// from a stored zero where they need to.
std::optional<double> real_opt(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.real(col);
}

std::optional<int64_t> integer_opt(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.integer(col);
}

std::optional<std::string> blob_opt(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.blob(col);
}

// SQLite's "x or default" for numeric columns: NULL and zero read as the default.
double or_default(const std::optional<double>& v, double fallback) {
  // A stored decay_rate of 0.0 therefore reads back as 0.1, so a zero written by insert_episodic
  // does not survive a round trip.
  return (!v || *v == 0.0) ? fallback : *v;
}

// An empty stored text also falls back: a classification of "" reads as "general".
std::string text_or(const std::optional<std::string>& v, const char* fallback) {
  return (v && !v->empty()) ? *v : std::string(fallback);
}

// A NULL or unparseable time throws, with a message such as "EpisodicMemory.created_at: unreadable
// stored timestamp", which ends any fetch loop that is converting the row.
DateTime stored_time(const std::optional<std::string>& text, const char* record, const char* name) {
  if (text) {
    if (auto t = parse_iso(*text)) return *t;
  }
  throw ValidationError(std::string(record) + "." + name + ": unreadable stored timestamp");
}

// Takes the sealed record by value, writes the decrypted text into its content and moves the
// record out.
template <class Record>
Record open_with(EncryptionEngine& encryption, Sealed<Record> sealed, const char* label) {
  sealed.memory.content = decrypt_content(encryption, sealed.blob, sealed.key_ref, label);
  return std::move(sealed.memory);
}

}  // namespace

// --- codecs -------------------------------------------------------------------------------

bool has_vector(const std::optional<Embedding>& e) { return e && !e->empty(); }

// The fast path scans a flat array of numbers by hand and keeps its result only if the closing ']'
// is followed by nothing but whitespace: "[0.5, -1]" gives {0.5, -1}, and "[]" gives an empty
// vector, not nullopt. Every other layout goes to py_loads, where a non-array or any non-number
// element gives nullopt.
std::optional<Embedding> decode_embedding(std::string_view text) {
  Embedding out;
  size_t i = 0;
  const size_t n = text.size();
  auto skip = [&] {
    while (i < n && is_json_space(text[i])) ++i;
  };
  skip();
  if (i < n && text[i] == '[') {
    ++i;
    skip();
    bool ok = false;
    if (i < n && text[i] == ']') {
      ++i;
      ok = true;
    } else {
      out.reserve(EMBEDDING_DIM);
      while (i < n) {
        // JSON numbers start with '-' or a digit; from_chars would also take "inf"/"nan".
        if (!(text[i] == '-' || (text[i] >= '0' && text[i] <= '9'))) break;
        double v = 0;
        // from_chars does not depend on the locale, and its end pointer becomes the next scan
        // position.
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + n, v);
        if (ec != std::errc()) break;
        out.push_back(v);
        i = static_cast<size_t>(end - text.data());
        skip();
        // After a comma the loop expects another number, so "[1,]" meets ']' at the digit check,
        // leaves ok false and falls through to the full reader.
        if (i < n && text[i] == ',') {
          ++i;
          skip();
          continue;
        }
        if (i < n && text[i] == ']') {
          ++i;
          ok = true;
        }
        // If neither ',' nor ']' follows a number, ok stays false and the text is handed to the
        // full reader.
        break;
      }
    }
    skip();
    if (ok && i == n) return out;
  }
  // Anything else (JSON null, NaN spellings, odd layouts) goes through the full reader.
  Json parsed;
  // Stored text "null" parses to JSON null, which is not an array, so it gives nullopt.
  if (!py_loads(text, parsed) || !parsed.is_array()) return std::nullopt;
  Embedding values;
  values.reserve(parsed.size());
  for (const auto& v : parsed) {
    if (!v.is_number()) return std::nullopt;
    values.push_back(v.get<double>());
  }
  return values;
}

// Only a NULL column short-circuits. Text "null" reaches decode_embedding and also comes back as
// nullopt.
std::optional<Embedding> decode_embedding_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return decode_embedding(std::string_view(*text));
}

// nullopt is written as "null" and an empty vector as "[]", so the two stay distinct in storage
// even though has_vector treats both as no vector.
std::string encode_embedding(const std::optional<Embedding>& e) {
  if (!e) return "null";
  Json arr = Json::array();
  for (double v : *e) arr.push_back(v);
  return py_dumps(arr);
}

// NULL, empty, unparseable or non-array text gives an empty list. Non-string elements are dropped
// without error: ["a",1,"b"] gives {"a","b"}.
std::vector<std::string> decode_text_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  Json parsed;
  if (!py_loads(*text, parsed) || !parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string encode_text_list(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  return py_dumps(arr);
}

// --- content ------------------------------------------------------------------------------

bool is_plaintext_key_ref(const std::optional<std::string>& key_ref) {
  // Content counts as unencrypted when its key ref is NULL, empty or the plaintext marker.
  return !key_ref || key_ref->empty() || *key_ref == PLAINTEXT_KEY_REF;
}

// The decryption itself never throws to the caller. A NULL blob gives "", plaintext that is not
// valid UTF-8 gives "", a key that is no longer held gives the destroyed-key placeholder, and any
// std::exception from the key check or from decrypt is logged and gives the failure placeholder.
std::string decrypt_content(EncryptionEngine& encryption, const std::optional<std::string>& blob,
                            const std::optional<std::string>& key_ref, const char* failure_label) {
  if (!blob) return "";
  const std::string& bytes = *blob;
  if (is_plaintext_key_ref(key_ref)) return is_valid_utf8(bytes) ? bytes : std::string();
  try {
    // Checking for the key first lets a missing key read as the destroyed-key placeholder without
    // a warning in the log.
    if (!encryption.key_exists(*key_ref)) return KEY_DESTROYED_PLACEHOLDER;
    return encryption.decrypt(bytes, *key_ref);
  } catch (const std::exception& e) {
    named_logger<"korvane.tcmg.episodic">()->warn("{} for key_ref={}: {}", failure_label, *key_ref,
                                                  e.what());
    // A payload that fails authentication is never shown: its bytes may be damaged
    // ciphertext that merely happens to decode as text.
    return DECRYPT_FAILED_PLACEHOLDER;
  }
}

// Unlike decrypt_content, this never returns placeholder text: every case it cannot read gives
// nullopt, with the reason written to refusal when that pointer is non-null. Only Error is caught,
// so any other exception from decrypt propagates.
std::optional<std::string> exact_content(EncryptionEngine* encryption,
                                         const std::optional<std::string>& blob,
                                         const std::optional<std::string>& key_ref,
                                         std::string* refusal) {
  auto refuse = [&](const char* why) -> std::optional<std::string> {
    if (refusal) *refusal = why;
    return std::nullopt;
  };
  if (is_plaintext_key_ref(key_ref)) {
    if (blob && !is_valid_utf8(*blob)) return refuse("stored text is not UTF-8");
    return blob.value_or("");
  }
  if (!encryption || !encryption->key_exists(*key_ref)) return refuse("its key is not held");
  // The key is checked before the blob, so a NULL blob under an unheld key is refused, while under
  // a held key it gives "".
  if (!blob) return std::string();
  try {
    return encryption->decrypt(*blob, *key_ref);
  } catch (const Error&) {
    return refuse("its content does not decrypt");
  }
}

// --- episodic_memories ----------------------------------------------------------------------

EpisodicRow read_episodic_row(const Statement& st, int first) {
  // Reads 20 consecutive columns starting at first, so the SELECT must list them in exactly this
  // order. id, user_id and org_id are read as non-optional text.
  const int c = first;
  EpisodicRow r;
  r.id = st.text(c + 0);
  r.user_id = st.text(c + 1);
  r.org_id = st.text(c + 2);
  r.encrypted_content = blob_opt(st, c + 3);
  r.encryption_key_ref = st.text_opt(c + 4);
  r.embedding = st.text_opt(c + 5);
  r.pii_tags = st.text_opt(c + 6);
  r.classification = st.text_opt(c + 7);
  r.topic_tags = st.text_opt(c + 8);
  r.confidence_score = real_opt(st, c + 9);
  r.relevance_score = real_opt(st, c + 10);
  r.access_count = integer_opt(st, c + 11);
  r.last_accessed = st.text_opt(c + 12);
  r.decay_rate = real_opt(st, c + 13);
  r.stability = real_opt(st, c + 14);
  r.is_canary = integer_opt(st, c + 15);
  r.is_decayed = integer_opt(st, c + 16);
  r.source_type = st.text_opt(c + 17);
  r.created_at = st.text_opt(c + 18);
  r.session_id = st.text_opt(c + 19);
  return r;
}

// The record is built with empty content. The blob and key ref travel in the Sealed value until
// open_content. A created_at that cannot be read throws before anything else is converted.
SealedEpisodic to_episodic(EpisodicRow r) {
  RecordStamp stamp{std::move(r.id), stored_time(r.created_at, "EpisodicMemory", "created_at")};
  SealedEpisodic s{EpisodicMemory(std::move(stamp), std::move(r.user_id), std::move(r.org_id), "",
                                  r.session_id.value_or("")),
                   std::move(r.encrypted_content), std::move(r.encryption_key_ref)};
  EpisodicMemory& m = s.memory;
  // Text "null" is skipped, so embedding stays nullopt. Text that cannot be decoded also leaves
  // nullopt.
  if (r.embedding && *r.embedding != "null") m.embedding = decode_embedding_column(r.embedding);
  m.pii_tags = decode_text_list(r.pii_tags);
  m.classification = text_or(r.classification, "general");
  m.topic_tags = decode_text_list(r.topic_tags);
  m.confidence_score = or_default(r.confidence_score, 1.0);
  m.relevance_score = or_default(r.relevance_score, 1.0);
  // Unlike the scores, a stored access_count of 0 stays 0, since only NULL falls back here.
  m.access_count = r.access_count.value_or(0);
  // A NULL last_accessed stays nullopt, but one that is present and unreadable throws.
  if (r.last_accessed)
    m.last_accessed = stored_time(r.last_accessed, "EpisodicMemory", "last_accessed");
  m.decay_rate = or_default(r.decay_rate, 0.1);
  m.stability = or_default(r.stability, 1.0);
  // Any nonzero stored integer reads as true.
  m.is_canary = r.is_canary.value_or(0) != 0;
  m.is_decayed = r.is_decayed.value_or(0) != 0;
  m.source_type = text_or(r.source_type, "chat");
  return s;
}

// If one row throws in to_episodic, the rows already collected are discarded along with it.
std::vector<SealedEpisodic> fetch_episodic(Statement& st) {
  std::vector<SealedEpisodic> out;
  while (st.step()) out.push_back(to_episodic(read_episodic_row(st)));
  return out;
}

EpisodicMemory open_content(EncryptionEngine& encryption, SealedEpisodic sealed) {
  return open_with(encryption, std::move(sealed), "Decrypt failed");
}

// Returns false when no row has this id.
bool update_episodic_embedding(Db& db, const std::string& id, const Embedding& embedding) {
  db.run("UPDATE episodic_memories SET embedding = ? WHERE id = ?", encode_embedding(embedding),
         id);
  return db.changes() > 0;
}

// memory.content is not written; the caller supplies the stored bytes as blob. last_accessed is
// not written either, and an absent embedding is stored as the text "null".
void insert_episodic(Db& db, const EpisodicMemory& memory, std::string_view blob,
                     const std::string& key_ref, const std::string& content_hash,
                     const std::string& updated_at) {
  db.run(
      "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
      "encryption_key_ref, embedding, content_hash, pii_tags, classification, topic_tags, "
      "confidence_score, relevance_score, access_count, decay_rate, stability, is_canary, "
      "is_decayed, source_type, session_id, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      memory.id, memory.user_id, memory.org_id, Blob{blob}, key_ref,
      encode_embedding(memory.embedding), content_hash, encode_text_list(memory.pii_tags),
      memory.classification, encode_text_list(memory.topic_tags), memory.confidence_score,
      memory.relevance_score, memory.access_count, memory.decay_rate, memory.stability,
      memory.is_canary, memory.is_decayed, memory.source_type, memory.session_id,
      iso_format(memory.created_at), updated_at);
}

// --- semantic_memories ----------------------------------------------------------------------

SemanticRow read_semantic_row(const Statement& st, int first) {
  // Reads 12 consecutive columns in this order. Here user_id is nullable, unlike in the episodic
  // row.
  const int c = first;
  SemanticRow r;
  r.id = st.text(c + 0);
  r.org_id = st.text(c + 1);
  r.user_id = st.text_opt(c + 2);
  r.encrypted_content = blob_opt(st, c + 3);
  r.encryption_key_ref = st.text_opt(c + 4);
  r.embedding = st.text_opt(c + 5);
  r.pattern_description = st.text_opt(c + 6);
  r.confidence_score = real_opt(st, c + 7);
  r.source_episodic_count = integer_opt(st, c + 8);
  r.source_episodic_ids = st.text_opt(c + 9);
  r.pii_verified_clean = integer_opt(st, c + 10);
  r.created_at = st.text_opt(c + 11);
  return r;
}

SealedSemantic to_semantic(SemanticRow r) {
  RecordStamp stamp{std::move(r.id), stored_time(r.created_at, "SemanticMemory", "created_at")};
  // A NULL user_id becomes "".
  SealedSemantic s{
      SemanticMemory(std::move(stamp), r.user_id.value_or(""), std::move(r.org_id), ""),
      std::move(r.encrypted_content), std::move(r.encryption_key_ref)};
  SemanticMemory& m = s.memory;
  m.embedding = decode_embedding_column(r.embedding);
  m.pattern_description = r.pattern_description.value_or("");
  m.confidence_score = or_default(r.confidence_score, 1.0);
  m.source_episodic_count = r.source_episodic_count.value_or(0);
  m.source_episodic_ids = decode_text_list(r.source_episodic_ids);
  m.pii_verified_clean = r.pii_verified_clean.value_or(0) != 0;
  return s;
}

std::vector<SealedSemantic> fetch_semantic(Statement& st) {
  std::vector<SealedSemantic> out;
  while (st.step()) out.push_back(to_semantic(read_semantic_row(st)));
  return out;
}

SemanticMemory open_content(EncryptionEngine& encryption, SealedSemantic sealed) {
  return open_with(encryption, std::move(sealed), "Semantic decrypt failed");
}

// pii_verified_clean is bound as the integer 1 or 0.
void insert_semantic(Db& db, const SemanticMemory& memory, std::string_view blob,
                     const std::string& key_ref, const std::string& updated_at) {
  db.run(
      "INSERT INTO semantic_memories (id, org_id, user_id, encrypted_content, "
      "encryption_key_ref, embedding, pattern_description, confidence_score, "
      "source_episodic_count, source_episodic_ids, pii_verified_clean, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      memory.id, memory.org_id, memory.user_id, Blob{blob}, key_ref,
      encode_embedding(memory.embedding), memory.pattern_description, memory.confidence_score,
      memory.source_episodic_count, encode_text_list(memory.source_episodic_ids),
      memory.pii_verified_clean ? 1 : 0, iso_format(memory.created_at), updated_at);
}

// INSERT OR REPLACE overwrites any existing row with this id. The document goes into
// pattern_description, owner fills both user_id and org_id, the blob is a non-NULL empty value,
// and the remaining fields take fixed values (confidence 1.0, count 0, ids "[]", not verified).
void replace_metrics_row(Db& db, std::string_view id, std::string_view owner,
                         std::string_view key_ref, const std::string& document,
                         const std::string& now) {
  db.run(
      "INSERT OR REPLACE INTO semantic_memories (id, user_id, org_id, encrypted_content, "
      "encryption_key_ref, pattern_description, confidence_score, source_episodic_count, "
      "source_episodic_ids, pii_verified_clean, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, owner, owner, Blob{std::string_view("", 0)}, key_ref, document, 1.0, int64_t{0}, "[]",
      int64_t{0}, now, now);
}

// There are three outcomes: outer nullopt when no row has the id, an inner nullopt when the row's
// column is NULL, and the text otherwise.
std::optional<std::optional<std::string>> read_pattern_description(Db& db, std::string_view id) {
  auto st = db.prepare("SELECT pattern_description FROM semantic_memories WHERE id = ?");
  st.bind_all(id);
  if (!st.step()) return std::nullopt;
  return st.text_opt(0);
}

}  // namespace korvane::rows
