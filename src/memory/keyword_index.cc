#include "memory/keyword_index.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/ids.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "foundation/project_pool.h"
#include "memory/episodic_store.h"

namespace korvane::keyword {

namespace asio = boost::asio;

// HMAC-SHA-256 with the pads absorbed once: each term then costs two short digests.
class TermHasher {
 public:
  explicit TermHasher(const std::array<unsigned char, 32>& key) {
    unsigned char ipad[64], opad[64];
    std::memset(ipad, 0x36, sizeof ipad);
    std::memset(opad, 0x5c, sizeof opad);
    for (size_t i = 0; i < key.size(); ++i) {
      ipad[i] ^= key[i];
      opad[i] ^= key[i];
    }
    inner_ = EVP_MD_CTX_new();
    outer_ = EVP_MD_CTX_new();
    work_ = EVP_MD_CTX_new();
    const bool ok = inner_ && outer_ && work_ && EVP_DigestInit_ex(inner_, EVP_sha256(), nullptr) &&
                    EVP_DigestUpdate(inner_, ipad, sizeof ipad) &&
                    EVP_DigestInit_ex(outer_, EVP_sha256(), nullptr) &&
                    EVP_DigestUpdate(outer_, opad, sizeof opad);
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
    if (!ok) {
      free_all();
      throw CryptoError("keyword index: digest setup failed");
    }
  }
  ~TermHasher() { free_all(); }
  TermHasher(const TermHasher&) = delete;
  TermHasher& operator=(const TermHasher&) = delete;

  // HMAC-SHA-256(key, data) into `mac` (32 bytes).
  void mac(std::string_view data, unsigned char* mac) {
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_MD_CTX_copy_ex(work_, inner_) || !EVP_DigestUpdate(work_, data.data(), data.size()) ||
        !EVP_DigestFinal_ex(work_, inner, &n) || !EVP_MD_CTX_copy_ex(work_, outer_) ||
        !EVP_DigestUpdate(work_, inner, n) || !EVP_DigestFinal_ex(work_, mac, &n)) {
      throw CryptoError("keyword index: digest failed");
    }
  }
  // Its first 8 bytes, little-endian.
  uint64_t operator()(std::string_view data) {
    unsigned char m[EVP_MAX_MD_SIZE];
    mac(data, m);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | m[i];
    return v;
  }

 private:
  void free_all() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(work_);
    inner_ = outer_ = work_ = nullptr;
  }
  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
  EVP_MD_CTX* work_ = nullptr;
};

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keyword_meta (
    name TEXT PRIMARY KEY,
    value BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS keyword_docs (
    doc INTEGER PRIMARY KEY AUTOINCREMENT,
    memory_id TEXT NOT NULL UNIQUE,
    length INTEGER NOT NULL,
    terms BLOB NOT NULL
);
)sql";

constexpr size_t kSaltSize = 32;
constexpr const char* kBeginningMark = "\x01";
// keyword_meta: rows written since their entries hold word beginnings (stored, must not
// change); a database without it has rows from before, rewritten by index_existing.
constexpr const char* kBeginningsMeta = "beginnings";
constexpr size_t kEntrySize = 10;  // 8-byte term hash + 2-byte frequency
constexpr const char* kKeyLabel = "korvane keyword index";
// Rows read per step while the lists load, between which other work gets the loop.
constexpr int64_t kLoadChunk = 5000;

std::string encode_terms(const std::vector<std::pair<uint64_t, uint32_t>>& terms) {
  std::string out(terms.size() * kEntrySize, '\0');
  char* p = out.data();
  for (const auto& [hash, tf] : terms) {
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>((hash >> (8 * i)) & 0xff);
    const uint32_t f = std::min<uint32_t>(tf, 0xffff);
    *p++ = static_cast<char>(f & 0xff);
    *p++ = static_cast<char>(f >> 8);
  }
  return out;
}

std::vector<std::pair<uint64_t, uint32_t>> decode_terms(const std::string& blob) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  out.reserve(blob.size() / kEntrySize);
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  for (size_t at = 0; at + kEntrySize <= blob.size(); at += kEntrySize, p += kEntrySize) {
    uint64_t hash = 0;
    for (int i = 7; i >= 0; --i) hash = (hash << 8) | p[i];
    out.emplace_back(hash, static_cast<uint32_t>(p[8]) | (static_cast<uint32_t>(p[9]) << 8));
  }
  return out;
}

// A word's beginning is hashed apart from the words: terms are letters and digits only, so
// the marked form is never a word's.
uint64_t hash_beginning(TermHasher& hash, const std::string& beginning) {
  return hash(std::string(kBeginningMark) + beginning);
}

asio::awaitable<void> yield_loop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The background task's body: a free function so nothing it uses lives in a temporary
// lambda object.
asio::awaitable<void> run_background(Project* project, std::weak_ptr<int> alive) {
  if (alive.expired()) co_return;
  try {
    co_await project->ext<KeywordIndex>().index_existing();
  } catch (const std::exception& e) {
    named_logger<"korvane.tcmg.keyword_index">()->warn("Keyword indexing of project {} failed: {}",
                                                       project->hash(), e.what());
  }
}

}  // namespace

namespace {

// Registers, once per engine, the release of a project's lists when the pool closes its
// idle connection.
struct KeywordReleaseOnIdle {
  explicit KeywordReleaseOnIdle(Engine& engine) {
    engine.ext<ProjectPool>().on_release([](Project& project) {
      auto* index = project.find_ext<KeywordIndex>();
      if (!index || !index->release_lists()) return;
#ifdef __GLIBC__
      // The lists are many small blocks spread over the heap: free pages between live
      // blocks go back to the system only when asked.
      malloc_trim(0);
#endif
    });
  }
};

template <class T>
void free_keyword_memory(T& container) {
  T().swap(container);
}

}  // namespace

KeywordIndex::KeywordIndex(Project& project) : project_(project) {
  project.engine().ext<KeywordReleaseOnIdle>();
}

bool KeywordIndex::release_lists() {
  if (!loaded_ || running_ || apply_posted_ || !pending_.empty() || !pending_edges_.empty() ||
      !moving_.empty()) {
    return false;
  }
  const size_t docs = live_docs_;
  // Every memory had its row: the reload reads the rows back without the backfill's scan.
  const bool reload_only = complete_;
  drop_lists();
  reload_only_ = reload_only;
  named_logger<"korvane.tcmg.keyword_index">()->debug(
      "Keyword index of project {}: lists of {} memories released while idle", project_.hash(),
      docs);
  return true;
}

KeywordIndex::~KeywordIndex() = default;

bool KeywordIndex::enabled() const { return project_.engine().get_settings().recall_index; }

Db& KeywordIndex::db() { return project_.db(); }

void KeywordIndex::ensure_schema() {
  if (schema_ready_) return;
  Db& d = db();
  d.exec(kSchema);
  // Created inside a caller's transaction, the tables could still roll back.
  if (!d.in_transaction()) schema_ready_ = true;
}

TermHasher& KeywordIndex::hasher() {
  if (hasher_) return *hasher_;
  ensure_schema();
  Db& d = db();
  std::string salt;
  bool created = false;
  {
    auto st = d.prepare("SELECT value FROM keyword_meta WHERE name = 'salt'");
    if (st.step()) salt = st.blob(0);
  }
  if (salt.size() != kSaltSize) {
    const auto bytes = random_bytes(kSaltSize);
    salt.assign(bytes.begin(), bytes.end());
    d.run("INSERT OR REPLACE INTO keyword_meta (name, value) VALUES ('salt', ?)", Blob{salt});
    created = true;
  }
  auto& keys = project_.engine().ext<MasterKeys>();
  std::optional<KeyBytes> master = keys.find(project_.hash());
  if (!master) {
    named_logger<"korvane.tcmg.keyword_index">()->warn(
        "Keyword index of project {} derives the master key on the loop", project_.hash());
    master = keys.get_blocking(project_);
  }
  std::string message(kKeyLabel);
  message += salt;
  std::array<unsigned char, 32> derived{};
  {
    unsigned char mac[EVP_MAX_MD_SIZE];
    TermHasher(*master).mac(message, mac);
    std::memcpy(derived.data(), mac, derived.size());
    OPENSSL_cleanse(mac, sizeof mac);
  }
  // A salt created inside a caller's transaction may yet roll back: the key is kept only
  // once its salt is known to be stored.
  if (created && d.in_transaction()) {
    uncommitted_ = std::make_unique<TermHasher>(derived);
    OPENSSL_cleanse(derived.data(), derived.size());
    return *uncommitted_;
  }
  hasher_ = std::make_unique<TermHasher>(derived);
  OPENSSL_cleanse(derived.data(), derived.size());
  salt_ = salt;
  return *hasher_;
}


void KeywordIndex::index_memory(const std::string& memory_id, std::string_view content,
                                const std::vector<std::string>& topic_tags) {
  const auto& options = project_.engine().ext<IndexingOptions>().analysis;
  const DocumentTerms analysed = analyze_memory(content, topic_tags, options);
  TermHasher& hash = hasher();
  Terms terms;
  terms.reserve(analysed.terms.size() + analysed.beginnings.size());
  for (const auto& t : analysed.terms) terms.emplace_back(hash(t.term), t.count);
  for (const auto& b : analysed.beginnings)
    terms.emplace_back(hash_beginning(hash, b.term), b.count);

  remove_memory(memory_id);
  Db& d = db();
  auto st = d.prepare(
      "INSERT INTO keyword_docs (memory_id, length, terms) VALUES (?, ?, ?) RETURNING doc");
  st.bind_all(memory_id, static_cast<int64_t>(analysed.length), Blob{encode_terms(terms)});
  if (!st.step()) throw SqliteError(1, "keyword index: insert returned no row");
  Pending p;
  p.serial = d.transaction_serial();
  p.add = true;
  p.doc = static_cast<uint32_t>(st.integer(0));
  p.entry = Doc{memory_id, analysed.length};
  p.terms = std::move(terms);
  pending_.push_back(std::move(p));
  settle();
}

void KeywordIndex::remove_memory(const std::string& memory_id) {
  ensure_schema();
  Db& d = db();
  std::optional<int64_t> doc;
  std::string blob;
  {
    auto st = d.prepare("SELECT doc, terms FROM keyword_docs WHERE memory_id = ?");
    st.bind_all(memory_id);
    if (st.step()) {
      doc = st.integer(0);
      blob = st.blob(1);
    }
  }
  if (!doc) return;
  d.run("DELETE FROM keyword_docs WHERE doc = ?", *doc);
  Pending p;
  p.serial = d.transaction_serial();
  p.add = false;
  p.doc = static_cast<uint32_t>(*doc);
  p.entry = Doc{memory_id, 0};
  p.terms = decode_terms(blob);
  pending_.push_back(std::move(p));
  settle();
}

void KeywordIndex::note_followed_by(const std::string& source_id,
                                    const std::string& target_id) {
  pending_edges_.push_back(PendingEdge{source_id, target_id, db().transaction_serial(), false});
  settle();
}

void KeywordIndex::drop() {
  ensure_schema();
  Db& d = db();
  // Freed pages are overwritten, and the salt is zeroed before it goes, so its bytes do not
  // linger in the file.
  const int64_t secure = d.query_int("PRAGMA secure_delete").value_or(0);
  d.exec("PRAGMA secure_delete = 1");
  d.run("UPDATE keyword_meta SET value = zeroblob(length(value))");
  d.run("DELETE FROM keyword_docs");
  d.run("DELETE FROM keyword_meta");
  d.exec(secure ? "PRAGMA secure_delete = 1" : "PRAGMA secure_delete = 0");
  d.run("DELETE FROM sqlite_sequence WHERE name = 'keyword_docs'");
  clear_memory();
}

void KeywordIndex::clear_memory() {
  hasher_.reset();
  uncommitted_.reset();
  salt_.clear();
  pending_.clear();
  pending_edges_.clear();
  drop_lists();
}

void KeywordIndex::drop_lists() {
  synced_db_ = nullptr;
  synced_version_ = -1;
  synced_doc_ = 0;
  synced_edge_ = 0;
  free_keyword_memory(lists_);
  free_keyword_memory(docs_);
  free_keyword_memory(doc_by_memory_);
  free_keyword_memory(lengths_);
  free_keyword_memory(neighbours_);
  free_keyword_memory(moving_);
  free_keyword_memory(scores_);
  free_keyword_memory(best_);
  free_keyword_memory(best_cover_);
  free_keyword_memory(covered_);
  free_keyword_memory(best_docs_);
  edges_loaded_ = false;
  live_docs_ = 0;
  total_length_ = 0;
  loaded_ = false;
  complete_ = false;
  reload_only_ = false;
}

void KeywordIndex::settle_committed(uint64_t serial) {
  if (serial == 0) return settle();
  for (auto& p : pending_) {
    if (p.serial == serial) p.committed = true;
  }
  for (auto& e : pending_edges_) {
    if (e.serial == serial) e.committed = true;
  }
  if (apply_posted_ || (pending_.empty() && pending_edges_.empty())) return;
  apply_posted_ = true;
  asio::post(project_.engine().loop(), [this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired()) return;
    apply_posted_ = false;
    settle();
  });
}

void KeywordIndex::settle() {
  if (pending_.empty() && pending_edges_.empty()) return;
  Db& d = db();
  const bool open = d.in_transaction();
  if (!open) uncommitted_.reset();
  // In order: a later write of a memory must not apply before an earlier one.
  size_t done = 0;
  for (; done < pending_.size(); ++done) {
    Pending& p = pending_[done];
    std::optional<std::string> owner;
    if (p.committed) {
      // An added row is there, a removed one is gone.
      if (p.add) owner = p.entry.memory_id;
    } else if (open) {
      break;  // known once no transaction is open
    } else {
      // Document numbers are never reused, so the row tells whether the write committed.
      auto st = d.prepare("SELECT memory_id FROM keyword_docs WHERE doc = ?");
      st.bind_all(static_cast<int64_t>(p.doc));
      if (st.step()) owner = st.text(0);
    }
    if (p.add && owner && *owner == p.entry.memory_id) {
      apply_add(p.doc, std::move(p.entry), p.terms);
    } else if (!p.add && !owner) {
      apply_remove(p.doc, p.terms);
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  // Edges after the documents they join (an edge whose memory did not commit finds no
  // document and is dropped with it), so not while documents still wait.
  if (!pending_.empty()) return;
  size_t linked = 0;
  for (; linked < pending_edges_.size(); ++linked) {
    const PendingEdge& e = pending_edges_[linked];
    if (open && !e.committed) break;
    const auto a = doc_of(e.source);
    const auto b = doc_of(e.target);
    if (a && b) link(*a, *b);
  }
  pending_edges_.erase(pending_edges_.begin(),
                       pending_edges_.begin() + static_cast<std::ptrdiff_t>(linked));
}

void KeywordIndex::link(uint32_t a, uint32_t b) {
  if (a == b) return;
  const size_t need = static_cast<size_t>(std::max(a, b)) + 1;
  if (neighbours_.size() < need) neighbours_.resize(need);
  auto add = [](std::vector<uint32_t>& list, uint32_t doc) {
    if (std::find(list.begin(), list.end(), doc) == list.end()) list.push_back(doc);
  };
  add(neighbours_[a], b);
  add(neighbours_[b], a);
}

void KeywordIndex::apply_add(uint32_t doc, Doc entry, const Terms& terms) {
  if (doc >= docs_.size()) {
    docs_.resize(static_cast<size_t>(doc) + 1);
    lengths_.resize(docs_.size(), 0);
  }
  if (!docs_[doc].memory_id.empty()) return;  // already loaded
  for (const auto& [hash, tf] : terms) lists_[hash].push_back(Posting{doc, tf});
  ++live_docs_;
  total_length_ += entry.length;
  lengths_[doc] = entry.length;
  doc_by_memory_[entry.memory_id] = doc;
  // A rewritten memory keeps its neighbours under its new number.
  if (auto moved = moving_.find(entry.memory_id); moved != moving_.end()) {
    const uint32_t old = moved->second.first;
    if (neighbours_.size() <= doc) neighbours_.resize(static_cast<size_t>(doc) + 1);
    for (uint32_t other : moved->second.second) {
      if (other >= neighbours_.size()) continue;
      for (uint32_t& n : neighbours_[other]) {
        if (n == old) n = doc;
      }
    }
    neighbours_[doc] = std::move(moved->second.second);
    moving_.erase(moved);
  }
  docs_[doc] = std::move(entry);
}

void KeywordIndex::apply_remove(uint32_t doc, const Terms& terms) {
  if (doc >= docs_.size() || docs_[doc].memory_id.empty()) return;
  for (const auto& [hash, tf] : terms) {
    auto it = lists_.find(hash);
    if (it == lists_.end()) continue;
    auto& list = it->second;
    // Recent documents sit at the back.
    for (size_t i = list.size(); i-- > 0;) {
      if (list[i].doc == doc) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (list.empty()) lists_.erase(it);
  }
  --live_docs_;
  total_length_ -= docs_[doc].length;
  lengths_[doc] = 0;
  if (doc < neighbours_.size() && !neighbours_[doc].empty()) {
    moving_[docs_[doc].memory_id] = {doc, std::move(neighbours_[doc])};
    neighbours_[doc].clear();
  }
  auto at = doc_by_memory_.find(docs_[doc].memory_id);
  if (at != doc_by_memory_.end() && at->second == doc) doc_by_memory_.erase(at);
  docs_[doc] = Doc{};
}

size_t KeywordIndex::memory_bytes() const {
  // A node of an unordered container: the value, a next pointer and the cached hash, plus
  // the allocator's header; a bucket is a pointer.
  constexpr size_t kNode = 2 * sizeof(void*) + 16;
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  size_t bytes = lists_.bucket_count() * sizeof(void*);
  for (const auto& [hash, list] : lists_) {
    bytes += kNode + sizeof(hash) + sizeof(list) + list.capacity() * sizeof(Posting);
  }
  bytes += docs_.capacity() * sizeof(Doc);
  for (const auto& d : docs_) bytes += heap(d.memory_id);
  bytes += doc_by_memory_.bucket_count() * sizeof(void*);
  for (const auto& [id, doc] : doc_by_memory_) bytes += kNode + sizeof(id) + heap(id) + sizeof(doc);
  bytes += lengths_.capacity() * sizeof(uint32_t);
  bytes += neighbours_.capacity() * sizeof(std::vector<uint32_t>);
  for (const auto& n : neighbours_) bytes += n.capacity() * sizeof(uint32_t);
  bytes += (scores_.capacity() + best_.capacity() + best_cover_.capacity() + covered_.capacity()) *
           sizeof(float);
  return bytes;
}

std::optional<uint32_t> KeywordIndex::doc_of(const std::string& memory_id) const {
  auto it = doc_by_memory_.find(memory_id);
  if (it == doc_by_memory_.end()) return std::nullopt;
  return it->second;
}

void KeywordIndex::note_synced() {
  Db& d = db();
  synced_db_ = &d;
  synced_version_ = d.query_int("PRAGMA data_version").value_or(0);
}

void KeywordIndex::catch_up() {
  if (!loaded_) return;
  Db& d = db();
  // Rows read inside a transaction could still be this connection's own, uncommitted.
  if (d.in_transaction() || !pending_.empty()) return;
  const int64_t version = d.query_int("PRAGMA data_version").value_or(0);
  if (synced_db_ == &d && synced_version_ == version) return;
  synced_db_ = &d;
  synced_version_ = version;

  if (hasher_) {
    std::string salt;
    auto st = d.prepare("SELECT value FROM keyword_meta WHERE name = 'salt'");
    if (st.step()) salt = st.blob(0);
    if (salt != salt_) {
      // Dropped (and perhaps rebuilt) by another process: nothing held here matches.
      named_logger<"korvane.tcmg.keyword_index">()->info(
          "Keyword index of project {} was dropped by another process; reloading", project_.hash());
      clear_memory();
      start_background_indexing();
      return;
    }
  }

  // Rows committed since the last look. Document numbers only grow (AUTOINCREMENT), so a
  // row committed later has a number above every row seen committed now.
  for (;;) {
    size_t rows = 0;
    int64_t last = synced_doc_;
    load_lists_chunk(synced_doc_, last, rows);
    synced_doc_ = last;
    if (rows < static_cast<size_t>(kLoadChunk)) break;
  }

  // Rows removed elsewhere (a memory forgotten or rewritten, the project annihilated).
  const int64_t stored = d.query_int("SELECT COUNT(*) FROM keyword_docs").value_or(0);
  if (static_cast<size_t>(stored) < live_docs_) {
    std::vector<char> present(docs_.size(), 0);
    {
      auto st = d.prepare("SELECT doc FROM keyword_docs WHERE doc < ?");
      st.bind_all(static_cast<int64_t>(docs_.size()));
      while (st.step()) present[static_cast<size_t>(st.integer(0))] = 1;
    }
    std::vector<char> dead(docs_.size(), 0);
    for (uint32_t doc = 0; doc < docs_.size(); ++doc) {
      if (docs_[doc].memory_id.empty() || present[doc]) continue;
      const std::string memory_id = docs_[doc].memory_id;
      dead[doc] = 1;
      apply_remove(doc, {});
      // A memory rewritten elsewhere is already in under its new number: its neighbours
      // follow it there.
      auto moved = moving_.find(memory_id);
      if (moved == moving_.end()) continue;
      if (auto now = doc_of(memory_id)) {
        for (uint32_t other : moved->second.second) link(*now, other);
      }
      moving_.erase(moved);
    }
    // The postings of forgotten documents, which apply_remove could not find by term.
    for (auto it = lists_.begin(); it != lists_.end();) {
      std::erase_if(it->second,
                    [&](const Posting& p) { return p.doc < dead.size() && dead[p.doc]; });
      it = it->second.empty() ? lists_.erase(it) : std::next(it);
    }
  }

  if (edges_loaded_) {
    for (;;) {
      size_t rows = 0;
      int64_t last = synced_edge_;
      load_edges_chunk(synced_edge_, last, rows);
      synced_edge_ = last;
      if (rows < static_cast<size_t>(kLoadChunk)) break;
    }
  }
}

std::vector<Hit> KeywordIndex::search(std::string_view query_text, size_t n) {
  std::vector<Hit> hits;
  settle();
  catch_up();
  if (n == 0 || live_docs_ == 0) return hits;
  const auto& options = project_.engine().ext<IndexingOptions>().analysis;
  const auto words = analyze_query_words(query_text, options);
  if (words.empty()) return hits;
  TermHasher& hash = hasher();
  const float beginning_weight =
      static_cast<float>(project_.engine().ext<IndexingOptions>().beginning_weight);

  const double docs = static_cast<double>(live_docs_);
  const double avgdl = std::max(1.0, static_cast<double>(total_length_) / docs);
  if (scores_.size() < docs_.size()) scores_.resize(docs_.size(), 0.0f);
  if (best_.size() < docs_.size()) best_.resize(docs_.size(), 0.0f);
  if (best_cover_.size() < docs_.size()) best_cover_.resize(docs_.size(), 0.0f);
  if (covered_.size() < docs_.size()) covered_.resize(docs_.size(), 0.0f);
  std::vector<uint32_t> touched;
  auto add = [&](uint32_t doc, float s) {
    if (scores_[doc] == 0.0f) touched.push_back(doc);
    scores_[doc] += s;
  };
  // The rarity of every query word that some memory holds, and per memory the rarity of
  // the words it holds: the share of the query a memory answers. A query word that no
  // memory holds weighs half an average word: it lowers every share alike, so a hit on one
  // word of several reads as the weak hit it is, without sinking a question's filler words.
  double query_weight = 0;
  size_t present_words = 0;
  size_t absent_words = 0;
  // BM25's length normalisation, K1 * (1 - B + B * length / avgdl), as a + b * length.
  const float norm_base = static_cast<float>(BM25_K1 * (1.0 - BM25_B));
  const float norm_per_length = static_cast<float>(BM25_K1 * BM25_B / avgdl);
  const uint32_t* lengths = lengths_.data();
  for (const auto& word : words) {
    const auto& forms = word.forms;
    // A word with several forms, or that may begin longer words, counts once in each
    // memory: by its best match, a longer word it begins weighing beginning_weight of a
    // word it is.
    const bool single = forms.size() == 1 && (word.beginnings.empty() || beginning_weight <= 0);
    best_docs_.clear();
    auto idf_of = [&](const std::vector<Posting>& list) {
      const double df = static_cast<double>(list.size());
      return std::log(1.0 + (docs - df + 0.5) / (df + 0.5));
    };
    // A memory holding any form of the word holds the word: it covers the word's rarity
    // (its rarest form's); one holding a longer word it begins covers a weighted share.
    std::vector<const std::vector<Posting>*> form_lists;
    double word_idf = 0;
    for (const auto& form : forms) {
      auto it = lists_.find(hash(form));
      if (it == lists_.end()) continue;
      form_lists.push_back(&it->second);
      word_idf = std::max(word_idf, idf_of(it->second));
    }
    const auto word_cover = static_cast<float>(word_idf);
    auto score_list = [&](const std::vector<Posting>& list, float weight, float cover) {
      const double idf = idf_of(list);
      const auto idf_k1 = static_cast<float>(weight * idf * (BM25_K1 + 1.0));
      for (const Posting& p : list) {
        const auto tf = static_cast<float>(p.tf);
        const float s =
            idf_k1 * tf / (tf + norm_base + norm_per_length * static_cast<float>(lengths[p.doc]));
        if (single) {
          if (scores_[p.doc] == 0.0f) touched.push_back(p.doc);
          scores_[p.doc] += s;
          covered_[p.doc] += cover;
        } else {
          float& b = best_[p.doc];
          if (b == 0.0f) best_docs_.push_back(p.doc);
          b = std::max(b, s);
          best_cover_[p.doc] = std::max(best_cover_[p.doc], cover);
        }
      }
    };
    for (const auto* list : form_lists) score_list(*list, 1.0f, word_cover);
    if (!single) {
      for (const auto& beginning : word.beginnings) {
        auto it = lists_.find(hash_beginning(hash, beginning));
        if (it == lists_.end()) continue;
        const double cover = beginning_weight * idf_of(it->second);
        // The query's weight counts the word by its own rarity when memories hold it.
        if (form_lists.empty()) word_idf = std::max(word_idf, cover);
        score_list(it->second, beginning_weight, static_cast<float>(cover));
      }
    }
    if (word_idf > 0) {
      query_weight += word_idf;
      ++present_words;
    } else {
      ++absent_words;
    }
    for (uint32_t doc : best_docs_) {
      add(doc, best_[doc]);
      covered_[doc] += best_cover_[doc];
      best_[doc] = 0.0f;
      best_cover_[doc] = 0.0f;
    }
  }

  if (present_words > 0) {
    query_weight += 0.5 * static_cast<double>(absent_words) * query_weight /
                    static_cast<double>(present_words);
  }

  // Neighbours can only lift a candidate that the words found: rank the best few by their
  // own scores, then add the neighbour share.
  const size_t pool = std::min(touched.size(), 2 * n);
  std::partial_sort(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(pool),
                    touched.end(), [&](uint32_t a, uint32_t b) {
                      return scores_[a] != scores_[b] ? scores_[a] > scores_[b] : a > b;
                    });
  const double share = project_.engine().ext<IndexingOptions>().neighbour_share;
  hits.reserve(pool);
  for (size_t i = 0; i < pool; ++i) {
    const uint32_t doc = touched[i];
    double neighbour = 0;
    if (doc < neighbours_.size()) {
      for (uint32_t other : neighbours_[doc]) {
        if (other < scores_.size()) neighbour = std::max<double>(neighbour, scores_[other]);
      }
    }
    const double coverage =
        query_weight > 0 ? std::min(1.0, static_cast<double>(covered_[doc]) / query_weight) : 0.0;
    hits.push_back(Hit{docs_[doc].memory_id, scores_[doc] + share * neighbour, coverage});
  }
  for (uint32_t doc : touched) {
    scores_[doc] = 0.0f;
    covered_[doc] = 0.0f;
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (hits.size() > n) hits.resize(n);
  return hits;
}

void KeywordIndex::load_lists_chunk(int64_t after, int64_t& last, size_t& rows) {
  auto st = db().prepare(
      "SELECT doc, memory_id, length, terms FROM keyword_docs WHERE doc > ? ORDER BY doc "
      "LIMIT ?");
  st.bind_all(after, kLoadChunk);
  rows = 0;
  last = after;
  while (st.step()) {
    ++rows;
    last = st.integer(0);
    apply_add(static_cast<uint32_t>(last),
              Doc{st.text(1), static_cast<uint32_t>(std::max<int64_t>(0, st.integer(2)))},
              decode_terms(st.blob(3)));
  }
}

void KeywordIndex::load_edges_chunk(int64_t after, int64_t& last, size_t& rows) {
  auto st = db().prepare(
      "SELECT rowid, source_id, target_id FROM memory_relationships "
      "WHERE rowid > ? AND +relationship_type = ? ORDER BY rowid LIMIT ?");
  st.bind_all(after, episodic::FOLLOWED_BY, kLoadChunk);
  rows = 0;
  last = after;
  while (st.step()) {
    ++rows;
    last = st.integer(0);
    const auto a = doc_of(st.text(1));
    const auto b = doc_of(st.text(2));
    if (a && b) link(*a, *b);
  }
}

asio::awaitable<void> KeywordIndex::index_existing() {
  if (!enabled()) co_return;
  std::weak_ptr<int> alive = alive_;
  // One run at a time; a second caller waits for the first to finish.
  while (running_) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    if (alive.expired()) co_return;
  }
  if (complete_) co_return;
  running_ = true;
  struct Done {
    std::weak_ptr<int> alive;
    bool* flag;
    ~Done() {
      if (!alive.expired()) *flag = false;
    }
  } done{alive, &running_};

  co_await ensure_ready(project_);
  if (alive.expired()) co_return;
  ensure_schema();
  settle();

  if (!loaded_) {
    int64_t after = 0;
    note_synced();
    for (;;) {
      size_t rows = 0;
      load_lists_chunk(after, after, rows);
      if (rows < static_cast<size_t>(kLoadChunk)) break;
      co_await yield_loop();
      if (alive.expired()) co_return;
    }
    // Rows committed elsewhere while the chunks loaded are above `after` and come in with
    // the next catch_up (the data_version noted before the load has changed then).
    synced_doc_ = after;
    loaded_ = true;
  }

  // Rows from before word beginnings were indexed are written again, memory by memory;
  // until then they match by their words alone.
  bool rewrite = false;
  bool backfill = true;
  {
    auto st = db().prepare("SELECT 1 FROM keyword_meta WHERE name = ?");
    st.bind_all(kBeginningsMeta);
    rewrite = !st.step() && live_docs_ > 0;
  }
  if (reload_only_ && !rewrite) {
    // Released while idle with every memory indexed; memories stored since have their rows
    // (written with the memory), which the load just read.
    reload_only_ = false;
    backfill = false;
  }
  const int64_t total = db().query_int("SELECT COUNT(*) FROM episodic_memories").value_or(0);
  const auto missing = !backfill ? 0
                       : rewrite ? static_cast<int64_t>(total)
                                 : static_cast<int64_t>(total) - static_cast<int64_t>(live_docs_);
  if (missing > 0) {
    named_logger<"korvane.tcmg.keyword_index">()->info(
        "Keyword index of project {}: indexing {} existing memories", project_.hash(), missing);
  }
  EncryptionEngine& encryption = get_encryption_engine(project_);
  AsyncMutex* lock = project_.engine().ext<IndexingOptions>().write_lock;
  int64_t cursor = 0;
  int64_t indexed = 0;
  int batches = 0;
  while (backfill) {
    AsyncMutex::Guard guard;
    if (lock) {
      guard = co_await lock->lock();
      if (alive.expired()) co_return;
    }
    size_t rows = 0;
    {
      struct Row {
        std::string id;
        std::optional<std::string> blob, key_ref, tags;
      };
      std::vector<Row> todo;
      {
        auto st = db().prepare(
            "SELECT rowid, id, encrypted_content, encryption_key_ref, topic_tags "
            "FROM episodic_memories WHERE rowid > ? ORDER BY rowid LIMIT ?");
        st.bind_all(cursor, static_cast<int64_t>(BACKFILL_BATCH));
        while (st.step()) {
          ++rows;
          cursor = st.integer(0);
          std::string id = st.text(1);
          if (!rewrite && doc_by_memory_.count(id)) continue;
          Row r{std::move(id), std::nullopt, st.text_opt(3), st.text_opt(4)};
          if (!st.is_null(2)) r.blob = st.blob(2);
          todo.push_back(std::move(r));
        }
      }
      if (!todo.empty()) {
        Transaction tx(db());
        for (const auto& r : todo) {
          std::string content = episodic::decrypt_content(encryption, r.blob, r.key_ref);
          // Unreadable content gives an empty entry: the memory counts as indexed.
          if (content == KEY_DESTROYED_PLACEHOLDER || content == DECRYPT_FAILED_PLACEHOLDER) {
            content.clear();
          }
          std::vector<std::string> tags;
          Json parsed;
          if (r.tags && py_loads(*r.tags, parsed) && parsed.is_array()) {
            for (const auto& t : parsed) {
              if (t.is_string()) tags.push_back(t.get<std::string>());
            }
          }
          index_memory(r.id, content, tags);
        }
        tx.commit();
        settle();
        indexed += static_cast<int64_t>(todo.size());
        if (++batches % 20 == 0) {
          named_logger<"korvane.tcmg.keyword_index">()->info(
              "Keyword index of project {}: {} of {} memories indexed", project_.hash(), indexed,
              missing);
        }
      }
    }
    guard.release();
    if (rows < BACKFILL_BATCH) break;
    co_await yield_loop();
    if (alive.expired()) co_return;
  }
  // The neighbours, once every memory has its document; edges stored meanwhile arrive
  // through note_followed_by.
  if (!edges_loaded_) {
    int64_t after = 0;
    for (;;) {
      size_t rows = 0;
      load_edges_chunk(after, after, rows);
      if (rows < static_cast<size_t>(kLoadChunk)) break;
      co_await yield_loop();
      if (alive.expired()) co_return;
    }
    synced_edge_ = after;
    edges_loaded_ = true;
  }
  db().run("INSERT OR REPLACE INTO keyword_meta (name, value) VALUES (?, '1')", kBeginningsMeta);
  complete_ = true;
  if (indexed > 0) {
    named_logger<"korvane.tcmg.keyword_index">()->info(
        "Keyword index of project {} complete: {} memories indexed now, {} in all", project_.hash(),
        indexed, live_docs_);
  }
}

asio::awaitable<void> KeywordIndex::ensure_lists_loaded() {
  if (!enabled() || loaded_) co_return;
  std::weak_ptr<int> alive = alive_;
  start_background_indexing();
  // The background run loads the lists first; a recall waits for that part only (the
  // backfill of memories without rows goes on under the write lock, which a caller may
  // hold).
  bool started = running_;
  for (int polls = 0; !loaded_; ++polls) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    if (alive.expired()) co_return;
    if (running_) {
      started = true;
    } else if (!loaded_) {
      // Not started yet (the spawn is posted), or the run ended without loading: a failure,
      // or the index was dropped meanwhile.
      if (started || polls > 1000) co_return;
      start_background_indexing();
    }
  }
}

void KeywordIndex::start_background_indexing() {
  if (!enabled() || complete_ || running_) return;
  asio::co_spawn(project_.engine().loop(), run_background(&project_, alive_), asio::detached);
}

void index_memory(Project& project, const std::string& memory_id, std::string_view content,
                  const std::vector<std::string>& topic_tags) {
  auto& index = project.ext<KeywordIndex>();
  if (index.enabled()) index.index_memory(memory_id, content, topic_tags);
}

void remove_memory(Project& project, const std::string& memory_id) {
  project.ext<KeywordIndex>().remove_memory(memory_id);
}

void note_followed_by(Project& project, const std::string& source_id,
                      const std::string& target_id) {
  auto& index = project.ext<KeywordIndex>();
  if (index.enabled()) index.note_followed_by(source_id, target_id);
}

void drop_index(Project& project) { project.ext<KeywordIndex>().drop(); }

void settle(Project& project) {
  if (auto* index = project.find_ext<KeywordIndex>()) index->settle();
}

}  // namespace korvane::keyword
