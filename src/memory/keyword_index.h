// The keyword index of a project's episodic memories: BM25 over the whole history without
// a word of content in the clear. Each term (keyword_terms.h) is stored only as the first 8
// bytes of HMAC-SHA-256 under the project's index key, which is derived from the project's
// master key and a random index salt: HMAC-SHA-256(master key, "korvane keyword index" ||
// salt). Removing the salt (drop_index) leaves the stored hashes unlinkable to any word.
//
// Stored (names and formats must not change):
//   keyword_meta(name, value)   "salt" → 32 random bytes; "beginnings" → "1" once every
//                               row holds the beginnings of its words (below)
//   keyword_docs(doc, memory_id, length, terms)
//       one row per indexed memory: its tag-weighted length and its terms as a blob of
//       10-byte entries, 8-byte term hash (little-endian) then 2-byte frequency. The
//       beginnings of its words (keyword_terms.h) follow its terms, each hashed as the byte
//       0x01 followed by the beginning, so no beginning's hash is a word's.
// The inverted lists, document frequencies and collection statistics are built in memory
// from keyword_docs when the index opens (in the background), and kept up to date by the
// writes below.
//
// One KeywordIndex per project: project.ext<KeywordIndex>(). Engine loop only. Writes join
// the caller's open transaction (the memory's own), so a memory and its index row commit or
// roll back together; the in-memory lists follow once the row is seen committed.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "foundation/engine.h"
#include "memory/keyword_terms.h"

namespace korvane::keyword {

// BM25 parameters.
inline constexpr double BM25_K1 = 1.2;
inline constexpr double BM25_B = 0.75;
// Share of the best FOLLOWED_BY neighbour's text score added to a memory's own: an answer
// often spans a question and its reply, a decision and its reason.
inline constexpr double NEIGHBOUR_SHARE = 0.3;
// The agent's recall leaves out a match below this share of the answer's best match.
inline constexpr double RELATIVE_MATCH_FLOOR = 0.2;
// Memories indexed per write-locked batch of the background indexing.
inline constexpr size_t BACKFILL_BATCH = 256;

// A memory found by the index, with its text score (BM25 plus the neighbour share) and
// the share of the query's words it holds itself, each word weighed by its rarity (0 to 1;
// a word that no memory holds weighs half an average word).
struct Hit {
  std::string memory_id;
  double score = 0;
  double coverage = 0;
};

// Process-wide options of background indexing (engine.ext<IndexingOptions>()): the daemon
// installs its write lock so each batch runs under it; without one, batches run as they
// are (each is a single transaction on the loop either way).
struct IndexingOptions {
  explicit IndexingOptions(Engine&) {}
  AsyncMutex* write_lock = nullptr;
  AnalysisOptions analysis;  // benchmarks compare stemming on and off
  // The ranking's weights (episodic_store.h gives the formula); defaults chosen on the
  // long-history benchmark, which also sweeps them.
  double text_base = 0.05;
  double relevance_weight = 0.2;
  double neighbour_share = NEIGHBOUR_SHARE;
  // The agent's recall (episodic::recall_query): the weight of the share of the query's
  // words against the text score in a match, and the share of the best match below which
  // a match is left out. Chosen on the long-history benchmark: a weight of 0.5 took
  // recall@10 at 100,000 memories from 0.91 to 0.82, 0.1 keeps 0.90; the floor costs none.
  double coverage_weight = 0.1;
  // A query word that begins a longer stored word (keyword_terms.h) scores this share of
  // a word it matches; 0 turns the beginnings off.
  double beginning_weight = 0.5;
  double relative_floor = RELATIVE_MATCH_FLOOR;
};

class TermHasher;

class KeywordIndex {
 public:
  explicit KeywordIndex(Project& project);
  ~KeywordIndex();
  KeywordIndex(const KeywordIndex&) = delete;
  KeywordIndex& operator=(const KeywordIndex&) = delete;

  // Whether the setting KORVANE_RECALL_INDEX is on.
  bool enabled() const;
  // True once every memory of the project is indexed and the lists are loaded: only then
  // does recall use the index.
  bool complete() const { return complete_; }
  // True once the stored index rows are loaded into the lists: from then on a search sees
  // every memory that has its row (memories of an old database may still be waiting for
  // theirs while the background indexing runs).
  bool lists_loaded() const { return loaded_; }
  // Waits until the lists are loaded, starting the background indexing when it is not
  // running. Returns at once when the setting is off or the lists are loaded; also returns
  // (with lists_loaded() still false) when the indexing failed or the index was dropped.
  boost::asio::awaitable<void> ensure_lists_loaded();

  // Writes (replacing any earlier row of the memory) the index row of a memory with the
  // caller's transaction. The text's language comes from a "lang:" tag or detection. Needs
  // the master key (derives it synchronously when the project's keys are not ready). Throws
  // SqliteError.
  void index_memory(const std::string& memory_id, std::string_view content,
                    const std::vector<std::string>& topic_tags);
  // Deletes the memory's index row with the caller's transaction; nothing when it has none.
  void remove_memory(const std::string& memory_id);
  // A FOLLOWED_BY edge was written with the caller's transaction: the neighbours in memory
  // take it once it is seen committed (both memories indexed).
  void note_followed_by(const std::string& source_id, const std::string& target_id);
  // Deletes every index row and the index salt, and forgets the derived key: what was
  // stored can no longer be tied to any word. The index starts empty and incomplete.
  void drop();

  // The best `n` memories for `query_text` by text score, best first; empty when the query
  // has no indexed words. Reads only what is in memory: the lists and the FOLLOWED_BY
  // neighbours (loaded with the lists, kept up to date by the store).
  std::vector<Hit> search(std::string_view query_text, size_t n);

  // Indexes every memory of the project that has no index row, in batches of
  // BACKFILL_BATCH under the write lock when one is installed, logging progress; loads the
  // lists first. Rows stored before rows held word beginnings are written again (once).
  // Marks the index complete at the end. Safe to call again (it does nothing
  // once complete, and one run at a time). Throws what the reads throw.
  boost::asio::awaitable<void> index_existing();
  // Starts index_existing as a background task on the engine loop when the setting is on
  // and the index is not complete; failures are logged. Returns at once.
  void start_background_indexing();

  // Brings the lists in memory up to date with index writes whose transaction has ended
  // (committed writes apply, rolled-back ones are dropped). While a transaction is open,
  // only the writes already known to have committed apply.
  void settle();
  // For a caller that has just committed the Transaction numbered `serial`: the index
  // writes made in it are known to have committed. They reach the lists on the loop's next
  // turn, after the caller's answer (or at the next search or settle, whichever is first).
  void settle_committed(uint64_t serial);

  // Takes in the index writes other processes committed (a daemon and local MCP servers
  // may write one project at once): rows added since the last look, rows removed, and
  // FOLLOWED_BY edges; a changed salt (the index dropped elsewhere) empties the lists and
  // starts indexing again. Cheap while no other connection has committed (PRAGMA
  // data_version). Nothing while a transaction is open on the connection, or before the
  // lists are loaded. search() calls it first. Throws SqliteError.
  void catch_up();

  // Gives back the memory of the lists, documents and neighbours when nothing is waiting
  // to apply and no indexing runs; the stored rows stay, and the next search or recall
  // loads them again (ensure_lists_loaded), as after a start. The project pool calls it
  // when it closes an idle project's connection. Returns whether it released.
  bool release_lists();

  // Bytes the lists, documents and neighbours hold in memory (an estimate from the
  // containers' sizes and capacities, for benchmarks and the status of the index).
  size_t memory_bytes() const;

  // Live index rows (tests and the status of the index).
  size_t document_count() {
    settle();
    catch_up();
    return live_docs_;
  }

 private:
  struct Posting {
    uint32_t doc;
    uint32_t tf;
  };
  using Terms = std::vector<std::pair<uint64_t, uint32_t>>;
  struct Doc {
    std::string memory_id;
    uint32_t length = 0;
  };
  // An index write whose transaction had not committed yet when it was made.
  struct Pending {
    uint64_t serial = 0;  // the Transaction the write was made in (0: none known)
    bool committed = false;  // known to have committed (settle_committed)
    bool add = false;
    uint32_t doc = 0;
    Doc entry;
    Terms terms;
  };
  struct PendingEdge {
    std::string source, target;
    uint64_t serial = 0;
    bool committed = false;
  };

  Db& db();
  void ensure_schema();

  // The keyed term hash, deriving the index key (and creating the salt) on first use.
  TermHasher& hasher();
  void load_lists_chunk(int64_t after, int64_t& last, size_t& rows);
  void apply_add(uint32_t doc, Doc entry, const Terms& terms);
  void apply_remove(uint32_t doc, const Terms& terms);
  // Links two documents as FOLLOWED_BY neighbours (both ways, once).
  void link(uint32_t a, uint32_t b);
  // Reads a chunk of the project's FOLLOWED_BY edges into the neighbours.
  void load_edges_chunk(int64_t after, int64_t& last, size_t& rows);
  std::optional<uint32_t> doc_of(const std::string& memory_id) const;
  // Forgets every document, list and neighbour held in memory (not the stored rows).
  void clear_memory();
  // The lists, documents and sync marks, their memory freed; the salt and hasher stay.
  void drop_lists();
  // Marks the sync point: the connection's data_version and the last document and edge
  // read from the table.
  void note_synced();

  Project& project_;
  bool schema_ready_ = false;
  std::unique_ptr<TermHasher> hasher_;      // holds the index key only as digest state
  std::unique_ptr<TermHasher> uncommitted_;  // a key whose salt may still roll back
  bool loaded_ = false;
  bool edges_loaded_ = false;
  bool complete_ = false;
  bool running_ = false;
  bool reload_only_ = false;   // released while complete: the next run only loads
  bool apply_posted_ = false;  // a settle is posted to the loop
  // What catch_up has seen: the connection and its data_version, the salt of the key,
  // the highest document and edge rowid read from the tables.
  const Db* synced_db_ = nullptr;
  int64_t synced_version_ = -1;
  int64_t synced_doc_ = 0;
  int64_t synced_edge_ = 0;
  std::string salt_;

  std::unordered_map<uint64_t, std::vector<Posting>> lists_;
  std::vector<Doc> docs_;  // by doc number; an empty memory_id marks no document
  std::unordered_map<std::string, uint32_t> doc_by_memory_;
  size_t live_docs_ = 0;
  uint64_t total_length_ = 0;
  std::vector<uint32_t> lengths_;                  // by doc number, read densely by search
  std::vector<std::vector<uint32_t>> neighbours_;  // FOLLOWED_BY, both ways, by doc number
  // Neighbours of a memory whose row is being rewritten (removed, then added with a new
  // doc number in the same settle), keyed by memory id.
  std::unordered_map<std::string, std::pair<uint32_t, std::vector<uint32_t>>> moving_;
  std::vector<Pending> pending_;
  std::vector<PendingEdge> pending_edges_;
  std::vector<float> scores_;  // scratch of search, by doc number
  std::vector<float> best_;    // scratch of search: a word's best form score, by doc number
  std::vector<float> best_cover_;  // scratch of search: the rarity credited with best_
  std::vector<float> covered_;  // scratch of search: rarity of the query words a doc holds
  std::vector<uint32_t> best_docs_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The calls other parts make (all with the caller's transaction open where they write):
// a memory's content changed or was restored: its row is rewritten.
void index_memory(Project& project, const std::string& memory_id, std::string_view content,
                  const std::vector<std::string>& topic_tags);
// a memory was removed: its row goes with it.
void remove_memory(Project& project, const std::string& memory_id);
// the store linked two consecutive memories of a session.
void note_followed_by(Project& project, const std::string& source_id,
                      const std::string& target_id);
// the project is annihilated: every row and the key material go.
void drop_index(Project& project);
// after the caller's commit (or rollback): the lists in memory follow.
void settle(Project& project);

}  // namespace korvane::keyword
