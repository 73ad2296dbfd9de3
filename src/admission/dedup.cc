/*
 * Decides whether new content repeats a stored memory of the same user, and folds content into an
 * existing memory. check_duplicate compares by meaning through check_duplicate_vector when an
 * embedding is asked for and produced; otherwise it looks for an exact SHA-256 match.
 * check_duplicate_vector finds the most similar recent vector and maps it to skip, merge or store
 * by the two thresholds. merge_memories reads the stored text exactly (decrypting it if needed),
 * appends the new content, re-embeds and re-encrypts the result under the same key, and rewrites
 * the row and its keyword entry. It answers the id, or nullopt when it refuses.
 */
#include "admission/dedup.h"

#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "memory/embedder.h"
#include "memory/keyword_index.h"
#include "memory/memory_rows.h"

namespace korvane::admission {

namespace {

// Copies the reason constant into the owned string that DedupResult holds.
std::string reason_text(std::string_view reason) { return std::string(reason); }

}  // namespace

Json DedupResult::to_json() const {
  return Json{{"action", to_string(action)},
              {"duplicate_id", duplicate_id ? Json(*duplicate_id) : Json(nullptr)},
              {"similarity", py_round(similarity, 4)},
              {"reason", reason}};
}

boost::asio::awaitable<DedupResult> check_duplicate(Project& project, std::string content,
                                                    std::string user_id, bool by_meaning) {
  std::optional<Embedding> embedding;
  if (by_meaning) {
    auto& embeddings = project.engine().ext<EmbeddingService>();
    embedding = co_await embeddings.generate_embedding(content);
  }
  // If no embedding comes back, the check falls through to the exact-hash path instead of failing.
  if (embedding) co_return check_duplicate_vector(project, *embedding, user_id);

  // Only the same user's rows are compared; a hash hit is an exact copy, so it is skipped with
  // similarity 1.0.
  const std::string digest = sha256_hex(content);
  auto st = project.db().prepare(
      "SELECT id FROM episodic_memories WHERE content_hash = ? AND user_id = ? LIMIT 1");
  st.bind_all(digest, user_id);
  if (st.step()) {
    co_return DedupResult{AdmissionAction::kSkip, st.text(0), 1.0, reason_text(kReasonExactHash)};
  }
  co_return DedupResult{AdmissionAction::kStore, std::nullopt, 0.0,
                        reason_text(kReasonNoHashMatch)};
}

DedupResult check_duplicate_vector(Project& project, const Embedding& embedding,
                                   const std::string& user_id, const std::string& exclude_id) {
  // Because best starts at 0, best_id is set whenever best rises above zero. With no usable
  // candidates the result is a store with similarity 0.
  double best = 0.0;
  std::optional<std::string> best_id;
  {
    auto st = project.db().prepare(
        "SELECT id, embedding FROM episodic_memories "
        "WHERE user_id = ? AND is_decayed = 0 AND embedding IS NOT NULL AND id != ? "
        "ORDER BY created_at DESC LIMIT ?");
    // Only the newest MAX_CANDIDATES non-decayed rows with an embedding are scanned, so older
    // memories never match. exclude_id keeps one row, such as the memory being compared, out of
    // the scan.
    st.bind_all(user_id, exclude_id, MAX_CANDIDATES);
    while (st.step()) {
      // A row without a usable vector (JSON null, an empty list, not a list of numbers)
      // cannot be compared and is passed over.
      const auto candidate = rows::decode_embedding_column(st.text_opt(1));
      if (!rows::has_vector(candidate)) continue;
      const double similarity = cosine_similarity(embedding, *candidate);
      // Strictly greater: among equal similarities the newest memory (seen first) wins.
      if (similarity > best) {
        best = similarity;
        best_id = st.text(0);
      }
    }
  }

  // DUPLICATE_THRESHOLD is tested first, so a similarity that clears both thresholds is a skip,
  // not a merge.
  if (best >= DUPLICATE_THRESHOLD) {
    named_logger<"korvane.ima.dedup">()->info("IMA dedup: SKIP — {} similarity with {}",
                                              py_format_fixed(best, 3), *best_id);
    return DedupResult{AdmissionAction::kSkip, best_id, best, reason_text(kReasonNearDuplicate)};
  }
  if (best >= SIMILAR_THRESHOLD) {
    named_logger<"korvane.ima.dedup">()->info("IMA dedup: MERGE — {} similarity with {}",
                                              py_format_fixed(best, 3), *best_id);
    return DedupResult{AdmissionAction::kMerge, best_id, best, reason_text(kReasonSimilarContent)};
  }
  named_logger<"korvane.ima.dedup">()->debug(
      "IMA dedup: STORE — best similarity {} (below threshold)", py_format_fixed(best, 3));
  return DedupResult{AdmissionAction::kStore, std::nullopt, best, reason_text(kReasonNoDuplicate)};
}

boost::asio::awaitable<std::optional<std::string>> merge_memories(Project& project,
                                                                  std::string existing_id,
                                                                  std::string new_content) {
  std::optional<std::string> blob;
  std::optional<std::string> key_ref;
  {
    auto st = project.db().prepare(
        "SELECT encrypted_content, encryption_key_ref FROM episodic_memories WHERE id = ?");
    st.bind_all(existing_id);
    // A row that no longer exists is answered with its id and nothing is written.
    if (!st.step()) co_return existing_id;
    if (!st.is_null(0)) blob = st.blob(0);
    key_ref = st.text_opt(1);
  }

  // The existing text. Whatever cannot be read exactly is left alone: writing a placeholder
  // back (or failing to encrypt under a missing key) would destroy the stored memory.
  const bool legacy = rows::is_plaintext_key_ref(key_ref);
  // Only encrypted rows need the encryption engine ready; legacy plaintext rows are read directly.
  if (!legacy) co_await ensure_ready(project);
  std::string refusal;
  const std::optional<std::string> read = rows::exact_content(
      legacy ? nullptr : &get_encryption_engine(project), blob, key_ref, &refusal);
  if (!read) {
    named_logger<"korvane.ima.dedup">()->warn("IMA dedup: merge into memory {} refused: {}",
                                              existing_id, refusal);
    co_return std::nullopt;
  }
  const std::string& existing = *read;

  // For example, "A" merged with "B" becomes "A\n\n[Updated] B".
  const std::string merged = existing + "\n\n[Updated] " + new_content;
  const std::optional<Embedding> embedding =
      co_await project.engine().ext<EmbeddingService>().generate_embedding(merged);
  // The hash covers the merged text, so a later exact-hash check matches the merged memory, not
  // its old text.
  const std::string digest = sha256_hex(merged);

  std::string payload;
  if (legacy) {
    payload = merged;
  } else {
    // The key may have been destroyed while the embedding was computed.
    auto& encryption = get_encryption_engine(project);
    if (!encryption.key_exists(*key_ref)) {
      named_logger<"korvane.ima.dedup">()->warn(
          "IMA dedup: merge into memory {} refused: its key is not held", existing_id);
      co_return std::nullopt;
    }
    payload = encryption.encrypt(merged, *key_ref);
  }

  std::optional<std::string> embedding_json;
  // Without an embedding the column is written as NULL, and the vector scan then passes this row
  // over.
  if (embedding) embedding_json = rows::encode_embedding(embedding);
  const std::string now = iso_format(DateTime::from_system(project.engine().clock().wall_now()));
  {
    // The merged text and its keyword entry commit together.
    Transaction tx(project.db());
    // Each merge raises stability by 0.2, up to 3.0 (2.9 becomes 3.0), and counts as one access.
    project.db().run(
        "UPDATE episodic_memories SET encrypted_content = ?, embedding = ?, content_hash = ?, "
        "stability = MIN(stability + 0.2, 3.0), access_count = access_count + 1, "
        "updated_at = ? WHERE id = ?",
        Blob{payload}, embedding_json, digest, now, existing_id);
    // Tags are read inside the same transaction, so the keyword entry is rebuilt with the row's
    // current tags.
    std::vector<std::string> tags;
    {
      auto st =
          project.db().prepare("SELECT topic_tags FROM episodic_memories WHERE id = ?");
      st.bind_all(existing_id);
      if (st.step()) tags = rows::decode_text_list(st.text_opt(0));
    }
    keyword::index_memory(project, existing_id, merged, tags);
    tx.commit();
  }
  // Settled only after the commit, so it sees the committed keyword entry.
  keyword::settle(project);
  named_logger<"korvane.ima.dedup">()->info("IMA dedup: merged new content into memory {}",
                                            existing_id);
  // The id answered on success is that of the memory merged into; no new memory is created.
  co_return existing_id;
}

}  // namespace korvane::admission
