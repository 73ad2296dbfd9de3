/*
 * Keeps a per-project hash chain of decision receipts in the decision_receipts table.
 * create_receipt builds a receipt, links it to the newest stored receipt inside a write
 * transaction, hashes six of its fields together with the previous hash, and inserts it. The
 * insert uses a compact form: 64-hex hashes become 32-byte blobs, and lists of lower-case UUIDs
 * become a marker byte followed by 16 bytes per id, with text as the fallback. The row readers
 * accept both forms. verify_stored_chain and repair_chain walk rows in created_at, rowid order and
 * only check or rewrite the prev_merkle_hash links.
 */
#include "ledger/ledger.h"

#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "foundation/events.h"
#include "foundation/seams.h"
#include "ledger/receipt_columns.h"
#include "sync/auth_state.h"

namespace korvane {

namespace {

// This text takes the place of the previous hash when a receipt has none, or an empty one.
constexpr const char* kGenesis = "GENESIS";

// Stored column order; the row reader below depends on it.
constexpr const char* kReceiptColumns =
    "id, session_id, user_id, org_id, receipt_type, memories_accessed, memories_created, "
    "arbitration_result, context_hash, response_hash, merkle_hash, prev_merkle_hash, "
    "metadata, created_at, source_agent_id, target_agent_id, cross_agent_ref";

// The hashed text is the previous hash, a colon, and the py_dumps_sorted JSON of exactly these six
// fields. Metadata, the agent fields, arbitration and the context and response hashes can
// therefore change without changing merkle_hash.
std::string hash_input_text(const std::optional<std::string>& previous_hash,
                            const std::string& created_at, const std::string& id,
                            const Json& memories_accessed, const Json& memories_created,
                            const std::string& receipt_type, const Json& user_id) {
  Json body = Json::object();
  body["created_at"] = created_at;
  body["id"] = id;
  body["memories_accessed"] = memories_accessed;
  body["memories_created"] = memories_created;
  body["receipt_type"] = receipt_type;
  body["user_id"] = user_id;
  // An empty previous hash is treated like none, so both begin the input with the genesis marker.
  const std::string& prev =
      previous_hash && !previous_hash->empty() ? *previous_hash : std::string(kGenesis);
  return prev + ":" + py_dumps_sorted(body);
}

// Unlike short_hash in decision_receipt.cc, this adds no "..."; it is used for logs and the event
// payload.
std::string short16(const std::string& hash) { return hash.substr(0, 16); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: only the lower-case text comes back unchanged
}

// The bytes of lower-case hex text, or nullopt when `text` is anything else.
std::optional<std::string> hex_bytes(std::string_view text) {
  // An odd length cannot be whole bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "a3" gives 10 * 16 + 3 = 163.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// These are the dash positions of the 8-4-4-4-12 layout.
constexpr size_t kUuidDashes[] = {8, 13, 18, 23};

// The 16 bytes of a lower-case UUID in its 36-character form, or nullopt.
std::optional<std::string> uuid_bytes(const std::string& id) {
  if (id.size() != 36) return std::nullopt;
  std::string digits;
  size_t dash = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    // The dash < 4 check keeps the index inside the array after the last dash. A dash elsewhere
    // lands in digits and makes hex_bytes fail, as does any upper-case digit.
    if (dash < 4 && i == kUuidDashes[dash]) {
      if (id[i] != '-') return std::nullopt;
      ++dash;
    } else {
      digits.push_back(id[i]);
    }
  }
  return hex_bytes(digits);
}

// This reverses uuid_bytes: 16 bytes become 32 lower-case hex characters. Inserting in ascending
// order works because each position already counts the dashes before it, as in 13 = 8 + 4 + 1.
std::string uuid_text(const std::string& bytes, size_t at) {
  std::string hex = to_hex(bytes.substr(at, 16));
  for (size_t d : kUuidDashes) hex.insert(d, 1, '-');
  return hex;
}

// A column value as the compact form stores it: bytes (a BLOB) or text, or NULL.
struct StoredValue {
  std::optional<std::string> value;
  bool blob = false;
};

// Only 64 lower-case hex characters become a 32-byte blob. Any other hash is stored as text, and
// read_receipt_hash returns it as it was.
StoredValue stored_hash(const std::optional<std::string>& hash) {
  if (!hash) return {};
  if (hash->size() == 64) {
    if (auto bytes = hex_bytes(*hash)) return {std::move(bytes), true};
  }
  return {hash, false};
}

// Marks a compact list of ids: JSON text never starts with it.
constexpr char kCompactIds = '\x01';

StoredValue stored_ids(const std::vector<std::string>& ids) {
  // An empty list is stored as "[]" text, not as a lone marker byte.
  if (ids.empty()) return {std::string("[]"), false};
  std::string bytes(1, kCompactIds);
  // Example: three ids take 1 + 3 * 16 = 49 bytes.
  bytes.reserve(1 + ids.size() * 16);
  for (const std::string& id : ids) {
    std::optional<std::string> one = uuid_bytes(id);
    // If any id is not a lower-case 36-character UUID, the whole list falls back to JSON text. A
    // stored list is therefore never mixed, and the ids keep their exact text.
    if (!one) return {py_dumps(Json(ids)), false};
    bytes += *one;
  }
  return {std::move(bytes), true};
}

// A missing value binds NULL, a blob binds a BLOB, and anything else binds TEXT.
void bind_stored(Statement& st, int index, const StoredValue& v) {
  if (!v.value) {
    st.bind(index, nullptr);
  } else if (v.blob) {
    st.bind(index, Blob{*v.value});
  } else {
    st.bind(index, *v.value);
  }
}

// This dereferences `text`, so callers pass a present value. Bad JSON throws an Error naming the
// receipt and the column.
Json parse_json_column(const std::optional<std::string>& text, const std::string& receipt_id,
                       const char* column) {
  Json value;
  if (!py_loads(*text, value)) {
    throw Error("decision receipt " + receipt_id + ": " + column + " is not JSON");
  }
  return value;
}

// The raw bytes are read whatever the storage class. NULL or empty gives an empty list, the marker
// byte selects the compact form, and anything else must be a JSON array of strings or the call
// throws.
std::vector<std::string> string_list_column(const Statement& st, int column,
                                            const std::string& receipt_id, const char* name) {
  std::vector<std::string> out;
  std::optional<std::string> text;
  if (!st.is_null(column)) text = st.blob(column);  // the bytes of either form
  if (!text || text->empty()) return out;
  if ((*text)[0] == kCompactIds) {
    // A valid size is 1 + 16n: 33 bytes give two ids, at offsets 1 and 17, while 32 bytes throw. A
    // lone marker byte gives no ids.
    if (text->size() % 16 != 1) {
      throw Error("decision receipt " + receipt_id + ": " + name + " is not a list of ids");
    }
    for (size_t at = 1; at < text->size(); at += 16) out.push_back(uuid_text(*text, at));
    return out;
  }
  Json value = parse_json_column(text, receipt_id, name);
  if (!value.is_array()) {
    throw Error("decision receipt " + receipt_id + ": " + name + " is not a JSON array");
  }
  for (const Json& item : value) {
    if (!item.is_string()) {
      throw Error("decision receipt " + receipt_id + ": " + name + " holds a non-text entry");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Used for session_id, user_id and org_id only; the three agent fields keep an empty string as
// read.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Builds a receipt from the stored columns, in kReceiptColumns order.
DecisionReceiptModel receipt_from_row(const Statement& st) {
  DecisionReceiptModel r;
  r.id = st.text(0);
  r.session_id = non_empty(st.text_opt(1));
  r.user_id = non_empty(st.text_opt(2));
  r.org_id = non_empty(st.text_opt(3));
  r.receipt_type = st.text(4);
  r.memories_accessed = string_list_column(st, 5, r.id, "memories_accessed");
  r.memories_created = string_list_column(st, 6, r.id, "memories_created");
  std::optional<std::string> arbitration = st.text_opt(7);
  // NULL or empty text reads as JSON null. This matches the insert, which stores NULL for null, {}
  // or [], so those come back as null.
  r.arbitration_result = arbitration && !arbitration->empty()
                             ? parse_json_column(arbitration, r.id, "arbitration_result")
                             : Json(nullptr);
  r.context_hash = read_receipt_hash(st, 8);
  r.response_hash = read_receipt_hash(st, 9);
  // Hashes come back as hex whether they were stored as blobs or as text; a NULL merkle_hash
  // becomes "".
  r.merkle_hash = read_receipt_hash(st, 10).value_or("");
  r.prev_merkle_hash = read_receipt_hash(st, 11);
  std::optional<std::string> metadata = st.text_opt(12);
  r.metadata = metadata && !metadata->empty() ? parse_json_column(metadata, r.id, "metadata")
                                              : Json::object();
  // Stored JSON "null" text also becomes an empty object, so metadata reads back as an object in
  // both cases.
  if (r.metadata.is_null()) r.metadata = Json::object();
  std::optional<std::string> created = st.text_opt(13);
  std::optional<DateTime> when = created ? parse_receipt_time(*created) : std::nullopt;
  // A NULL or unparsable created_at throws, where read_stored_head would only leave the time
  // unset.
  if (!when) throw Error("decision receipt " + r.id + ": created_at is not a date-time");
  r.created_at = *when;
  r.source_agent_id = st.text_opt(14);
  r.target_agent_id = st.text_opt(15);
  r.cross_agent_ref = st.text_opt(16);
  return r;
}

struct CloudAccount {
  std::optional<std::string> id;
  std::optional<std::string> email_hash;
};

// The signed-in cloud account from <home>/auth.json, read afresh each time. Any problem
// means "not signed in": the account is an annotation, never a reason to fail a receipt.
CloudAccount signed_in_account(Engine& engine) {
  CloudAccount account;
  try {
    std::optional<Json> user = sync::current_user(engine);
    if (!user) return account;
    auto id = user->find("id");
    if (id != user->end() && !id->is_null()) {
      // A non-string id keeps its JSON text, so the number 42 becomes "42".
      account.id = id->is_string() ? id->get<std::string>() : py_dumps(*id);
    }
    auto email = user->find("email");
    if (email != user->end() && email->is_string() &&
        !email->get_ref<const std::string&>().empty()) {
      account.email_hash = sha256_hex(email->get_ref<const std::string&>());
    }
  } catch (const std::exception& e) {
    named_logger<"korvane.idl.ledger">()->debug("No auth file or parse error: {}", e.what());
    // Returning a fresh value discards an id that was already set before the failure.
    return {};
  }
  return account;
}

// create_receipt and repair_chain open and commit their own Transaction, so they throw an Error
// instead of running inside a caller's open transaction.
void require_no_transaction(Db& db, const char* operation) {
  if (db.in_transaction()) {
    throw Error(std::string(operation) +
                " needs its own transaction: one is already open on the project database");
  }
}

}  // namespace

// A 32-byte value is a compact hash and is returned as 64 hex characters; any other value is
// returned as stored, and NULL gives nullopt.
std::optional<std::string> read_receipt_hash(const Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  std::string stored = st.blob(column);
  return stored.size() == 32 ? to_hex(stored) : stored;
}

// This is for other readers of these columns; an error names "(any)" as the receipt, along with
// the column's name.
std::vector<std::string> read_receipt_ids(const Statement& st, int column) {
  return string_list_column(st, column, "(any)", st.column_name(column).c_str());
}

// Counts without decoding. In the compact form, 49 bytes / 16 gives 3, since integer division
// drops the marker byte. Unparsable or non-array text counts as 0 rather than throwing.
int64_t stored_receipt_id_count(const Statement& st, int column) {
  if (st.is_null(column)) return 0;
  const std::string text = st.blob(column);
  if (!text.empty() && text[0] == kCompactIds) return static_cast<int64_t>(text.size() / 16);
  Json v;
  if (text.empty() || !py_loads(text, v) || !v.is_array()) return 0;
  return static_cast<int64_t>(v.size());
}

// This is the exact text that is hashed. It uses receipt_time_text, so any change to that form
// changes every hash, and a missing user_id enters as JSON null.
std::string merkle_hash_input(const DecisionReceiptModel& receipt,
                              const std::optional<std::string>& previous_hash) {
  return hash_input_text(previous_hash, receipt.created_at_text(), receipt.id,
                         Json(receipt.memories_accessed), Json(receipt.memories_created),
                         receipt.receipt_type,
                         receipt.user_id ? Json(*receipt.user_id) : Json(nullptr));
}

std::string compute_merkle_hash(const DecisionReceiptModel& receipt,
                                const std::optional<std::string>& previous_hash) {
  return sha256_hex(merkle_hash_input(receipt, previous_hash));
}

namespace {

struct StoredHead {
  std::string merkle_hash;
  std::optional<DateTime> created_at;
};

// The newest stored receipt, or nullopt for an empty table. Throws SqliteError.
std::optional<StoredHead> read_stored_head(Db& db) {
  // rowid breaks ties between equal instants: it is the insertion order.
  auto st = db.prepare(
      "SELECT merkle_hash, created_at FROM decision_receipts "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  // No rows means no head, so the next receipt starts at the genesis marker.
  if (!st.step()) return std::nullopt;
  StoredHead head;
  head.merkle_hash = read_receipt_hash(st, 0).value_or("");
  // An unparsable created_at leaves the time unset; create_receipt then skips its clock guard.
  if (auto created = st.text_opt(1)) head.created_at = parse_receipt_time(*created);
  return head;
}

}  // namespace

Ledger::Ledger(Project& project) : project_(project) {}

// Runs its body once per Ledger, and is skipped if receipts were already created here. A stored
// head sets chain_length_ to 1, not to the table's row count, so later counts start from the
// resumed head. A read failure is only logged and is not retried.
void Ledger::resume_head() {
  if (loaded_) return;
  loaded_ = true;
  if (chain_length_ > 0) return;
  try {
    std::optional<StoredHead> head = read_stored_head(project_.db());
    if (!head) return;
    named_logger<"korvane.idl.ledger">()->info("IDL chain resumed from SQLite: last hash={}...",
                                               short16(head->merkle_hash));
    head_ = Head{head->merkle_hash, head->created_at};
    chain_length_ = 1;
  } catch (const std::exception& e) {
    named_logger<"korvane.idl.ledger">()->warn("Failed to load chain from SQLite: {}", e.what());
  }
}

DecisionReceiptModel Ledger::create_receipt(ReceiptArgs args) {
  Engine& engine = project_.engine();
  Db& db = project_.db();
  // This is checked before any state is touched, so a refused call changes nothing.
  require_no_transaction(db, "create_receipt");
  resume_head();

  DecisionReceiptModel r;
  // The id is drawn through engine_uuid4, that is, from the engine's Random.
  r.id = engine_uuid4(engine);
  r.receipt_type = std::move(args.receipt_type);
  r.user_id = std::move(args.user_id);
  r.org_id = std::move(args.org_id);
  r.session_id = std::move(args.session_id);
  r.memories_accessed = std::move(args.memories_accessed);
  r.memories_created = std::move(args.memories_created);
  r.arbitration_result = std::move(args.arbitration_result);
  r.context_hash = std::move(args.context_hash);
  r.response_hash = std::move(args.response_hash);
  // A null metadata becomes {}, so the stored metadata is at least an object's JSON.
  r.metadata = args.metadata.is_null() ? Json::object() : std::move(args.metadata);
  r.source_agent_id = std::move(args.source_agent_id);
  r.target_agent_id = std::move(args.target_agent_id);
  r.cross_agent_ref = std::move(args.cross_agent_ref);
  r.intent = std::move(args.intent);
  r.data_lineage = std::move(args.data_lineage);
  r.pii_touched = std::move(args.pii_touched);
  r.compliance_tags = std::move(args.compliance_tags);
  r.ide = std::move(args.ide);
  // A missing or empty project_hash falls back to the project's own hash.
  r.project_hash = args.project_hash && !args.project_hash->empty()
                       ? std::move(args.project_hash)
                       : std::optional<std::string>(project_.hash());

  CloudAccount account = signed_in_account(engine);
  r.cloud_user_id = std::move(account.id);
  r.cloud_email_hash = std::move(account.email_hash);

  // The engine clock is used rather than the system clock directly. The zone is cleared so the
  // instant matches the zone-less stored form.
  DateTime now = DateTime::from_system(engine.clock().wall_now());
  now.has_zone = false;
  now.utc_offset_seconds = 0;

  {
    // The head is read inside the write transaction: another process writing this project
    // (a local MCP server beside the daemon) may have chained receipts since this one last
    // looked, and linking to a stale head would fork the chain.
    Transaction tx(db);
    // The stored head wins when it differs from the cache. If the table is empty, the cached head_
    // is kept as it is.
    if (std::optional<StoredHead> stored = read_stored_head(db)) {
      if (!head_ || head_->merkle_hash != stored->merkle_hash) {
        head_ = Head{stored->merkle_hash, stored->created_at};
      }
    }
    // Stored receipts are read in created_at order, so a receipt must never sort before
    // the head it links to, even when the wall clock steps back.
    if (head_ && head_->created_at && now.micros < head_->created_at->micros) {
      // Example: with the head at micros 1000000 and now at 999500, now becomes 1000001. Equal
      // instants are allowed, since the rowid orders them.
      now.micros = head_->created_at->micros + 1;
    }
    r.created_at = now;
    r.risk_score = r.compute_risk_score();
    r.prev_merkle_hash =
        head_ ? std::optional<std::string>(head_->merkle_hash) : std::optional<std::string>();
    // The hash takes the adjusted created_at, so the stored text and the hash input agree.
    r.merkle_hash = compute_merkle_hash(r, r.prev_merkle_hash);
    const std::string created_at = r.created_at_text();
    // Null, {} and [] are all stored as NULL; a value such as false or 0 is stored as JSON.
    const bool no_arbitration =
        r.arbitration_result.is_null() ||
        ((r.arbitration_result.is_object() || r.arbitration_result.is_array()) &&
         r.arbitration_result.empty());
    auto insert = db.prepare(
        "INSERT INTO decision_receipts (id, session_id, user_id, org_id, receipt_type, "
        "memories_accessed, memories_created, arbitration_result, context_hash, "
        "response_hash, merkle_hash, prev_merkle_hash, metadata, created_at, "
        "source_agent_id, target_agent_id, cross_agent_ref) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // bind_all fills placeholders 1 to 5. The later indexes must follow the column list in the
    // INSERT above.
    insert.bind_all(r.id, r.session_id, r.user_id, r.org_id, r.receipt_type);
    bind_stored(insert, 6, stored_ids(r.memories_accessed));
    bind_stored(insert, 7, stored_ids(r.memories_created));
    insert.bind(8, no_arbitration ? std::optional<std::string>()
                                  : std::optional<std::string>(py_dumps(r.arbitration_result)));
    bind_stored(insert, 9, stored_hash(r.context_hash));
    bind_stored(insert, 10, stored_hash(r.response_hash));
    bind_stored(insert, 11, stored_hash(r.merkle_hash));
    bind_stored(insert, 12, stored_hash(r.prev_merkle_hash));
    insert.bind(13, py_dumps(r.metadata));
    insert.bind(14, created_at);
    insert.bind(15, r.source_agent_id);
    insert.bind(16, r.target_agent_id);
    insert.bind(17, r.cross_agent_ref);
    insert.run();
    tx.commit();
  }
  // Computed again because the copy inside the transaction block is out of scope here.
  const std::string created_at = r.created_at_text();
  // Only a committed receipt becomes the head, so the next one links to what is stored.
  head_ = Head{r.merkle_hash, r.created_at};
  // Example: a resumed head (1) followed by two receipts gives 3.
  ++chain_length_;

  publish_event(engine, event_type::RECEIPT_CREATED,
                Json{{"receipt_id", r.id},
                     {"receipt_type", r.receipt_type},
                     {"user_id", r.user_id ? Json(*r.user_id) : Json(nullptr)},
                     {"merkle_hash_short", short16(r.merkle_hash)},
                     {"chain_length", chain_length_},
                     {"timestamp", created_at}},
                EventTime::given);

  named_logger<"korvane.idl.ledger">()->debug("Receipt created: {} (type={}, hash={}...)", r.id,
                                              r.receipt_type, short16(r.merkle_hash));
  return r;
}

Json Ledger::verify_chain() { return verify_stored_chain(project_.db()); }

// Expected starts empty, so the first row must have a NULL prev hash; every later prev must equal
// the row before's merkle hash. Example: with five rows and the third wrong, the result has
// broken_at 2 and chain_length 5.
Json verify_stored_chain(Db& db) {
  auto st = db.prepare(
      "SELECT id, merkle_hash, prev_merkle_hash FROM decision_receipts "
      "ORDER BY created_at, rowid");

  int64_t position = 0;
  std::optional<std::string> expected;
  std::optional<std::string> first_hash, last_hash;
  while (st.step()) {
    std::optional<std::string> merkle = read_receipt_hash(st, 1);
    // Links only: receipts written by other installations verify here without depending on
    // how they formatted the hashed fields.
    if (read_receipt_hash(st, 2) != expected) {
      std::string receipt_id = st.text(0);
      // After a break, the loop keeps stepping only to count the remaining rows.
      int64_t total = position + 1;
      while (st.step()) ++total;
      Json result = Json::object();
      result["valid"] = false;
      result["chain_length"] = total;
      result["broken_at"] = position;
      result["receipt_id"] = receipt_id;
      result["message"] = "Chain broken at position " + std::to_string(position) + ": prev_hash mismatch";
      return result;
    }
    // A NULL merkle hash is shown as "", but expected stays nullopt, so the next row must then
    // have a NULL prev.
    if (position == 0) first_hash = merkle.value_or("");
    last_hash = merkle.value_or("");
    expected = std::move(merkle);
    ++position;
  }

  Json result = Json::object();
  result["valid"] = true;
  result["chain_length"] = position;
  if (position == 0) {
    result["message"] = "Empty chain";
    return result;
  }
  auto shorten = [](const std::string& h) { return h.empty() ? h : h.substr(0, 16) + "..."; };
  result["first_hash"] = shorten(*first_hash);
  result["last_hash"] = shorten(*last_hash);
  result["message"] = "Merkle chain integrity verified";
  return result;
}

std::vector<DecisionReceiptModel> Ledger::get_receipts(const ReceiptQuery& query) {
  std::vector<DecisionReceiptModel> out;
  // A limit of zero or less returns an empty list without running a query.
  if (query.limit <= 0) return out;

  std::vector<std::string> values;
  std::string where;
  auto add = [&](const std::optional<std::string>& value, const char* clause) {
    // A missing or empty filter adds no clause, so there is no way to filter for an empty value.
    if (!value || value->empty()) return;
    where += where.empty() ? " WHERE " : " AND ";
    where += clause;
    values.push_back(*value);
  };
  add(query.user_id, "user_id = ?");
  add(query.session_id, "session_id = ?");
  add(query.receipt_type, "receipt_type = ?");

  auto st =
      project_.db().prepare(std::string("SELECT ") + kReceiptColumns + " FROM decision_receipts" +
                            where + " ORDER BY created_at DESC, rowid DESC LIMIT ?");
  int index = 1;
  // Values are bound in the order their clauses were added, with the limit last.
  for (const std::string& v : values) st.bind(index++, v);
  st.bind(index, query.limit);
  while (st.step()) out.push_back(receipt_from_row(st));
  return out;
}

std::optional<DecisionReceiptModel> Ledger::get_receipt(const std::string& receipt_id) {
  auto st = project_.db().prepare(std::string("SELECT ") + kReceiptColumns +
                                  " FROM decision_receipts WHERE id = ?");
  st.bind_all(receipt_id);
  // An unknown id gives nullopt, while a malformed row throws from receipt_from_row.
  if (!st.step()) return std::nullopt;
  return receipt_from_row(st);
}

// All links are read first, then every prev hash is pointed at the merkle hash of the row before.
// The merkle hashes stay as stored, so verify_stored_chain, which checks links only, passes
// afterwards.
Json Ledger::repair_chain() {
  Db& db = project_.db();
  require_no_transaction(db, "repair_chain");

  struct Link {
    std::string id;
    std::optional<std::string> merkle_hash;
    std::optional<std::string> prev_merkle_hash;
  };
  std::vector<Link> links;
  {
    auto st = db.prepare(
        "SELECT id, merkle_hash, prev_merkle_hash FROM decision_receipts "
        "ORDER BY created_at, rowid");
    while (st.step()) {
      links.push_back({st.text(0), read_receipt_hash(st, 1), read_receipt_hash(st, 2)});
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> fixes;
  std::optional<std::string> expected;
  for (const Link& link : links) {
    // Example: for rows A, B, C with C.prev wrong, the fix is (C, B's hash). A first row with any
    // prev is fixed to NULL.
    if (link.prev_merkle_hash != expected) fixes.emplace_back(link.id, expected);
    expected = link.merkle_hash;
  }

  // When there is nothing to fix, there is no transaction and no write.
  if (!fixes.empty()) {
    Transaction tx(db);
    for (const auto& [id, prev] : fixes) {
      auto st = db.prepare("UPDATE decision_receipts SET prev_merkle_hash = ? WHERE id = ?");
      // stored_hash keeps repaired links in the same compact form as inserted ones; nullopt binds
      // NULL.
      bind_stored(st, 1, stored_hash(prev));
      st.bind(2, id);
      st.run();
    }
    tx.commit();
    named_logger<"korvane.idl.ledger">()->info(
        "IDL chain repaired: {} links fixed out of {} receipts", fixes.size(), links.size());
  }

  Json result = Json::object();
  result["repaired"] = static_cast<int64_t>(fixes.size());
  result["chain_length"] = static_cast<int64_t>(links.size());
  return result;
}

// Each of these free functions forwards to project.ext<Ledger>().
DecisionReceiptModel create_receipt(Project& project, ReceiptArgs args) {
  return project.ext<Ledger>().create_receipt(std::move(args));
}
Json verify_chain(Project& project) { return project.ext<Ledger>().verify_chain(); }
std::vector<DecisionReceiptModel> get_receipts(Project& project, const ReceiptQuery& query) {
  return project.ext<Ledger>().get_receipts(query);
}
std::optional<DecisionReceiptModel> get_receipt(Project& project, const std::string& receipt_id) {
  return project.ext<Ledger>().get_receipt(receipt_id);
}
int64_t get_chain_length(Project& project) { return project.ext<Ledger>().get_chain_length(); }
Json repair_chain(Project& project) { return project.ext<Ledger>().repair_chain(); }

}  // namespace korvane
