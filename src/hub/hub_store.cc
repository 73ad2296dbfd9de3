/*
 * Keeps the hub's accounts, sign-in codes, tokens, synced items and team patterns in PostgreSQL
 * through libpqxx. Each method that touches the database runs its statements in one transaction
 * through in_transaction, on a connection owned by the calling thread, so pool threads never share
 * a connection. Sign-in codes and tokens are stored only as the hash from hash_secret; the plain
 * secret exists only in the value returned to the caller. migrate creates and upgrades the tables
 * the other methods query. pull hands a user's items out in the order of their writing
 * transactions, with a "<txid>:<seq>" cursor that the next call resumes from.
 */
#include "hub/hub_store.h"

#include <memory>
#include <pqxx/pqxx>
#include <utility>

#include "base/base64.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"

namespace korvane::hub {

namespace {

// The schema, one step per released version; a step is never edited once released.
const char* const kMigrations[] = {
    // 1: accounts, tokens, synced items, teams.
    R"SQL(
CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    sync_salt TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE signin_codes (
    code_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires_at TIMESTAMPTZ NOT NULL
);
CREATE TABLE tokens (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('access', 'refresh')),
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX tokens_expiry ON tokens(expires_at);
CREATE SEQUENCE sync_items_seq;
CREATE TABLE sync_items (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    project_hash TEXT NOT NULL,
    data_type TEXT NOT NULL,
    item_id TEXT NOT NULL,
    content TEXT NOT NULL,
    metadata JSONB NOT NULL,
    version BIGINT NOT NULL,
    txid XID8 NOT NULL DEFAULT pg_current_xact_id(),
    seq BIGINT NOT NULL DEFAULT nextval('sync_items_seq'),
    PRIMARY KEY (user_id, project_hash, data_type, item_id)
);
CREATE INDEX sync_items_feed ON sync_items(user_id, project_hash, txid, seq);
CREATE TABLE teams (
    id TEXT PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE team_members (
    team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    PRIMARY KEY (team_id, user_id)
);
CREATE TABLE team_patterns (
    team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    pattern_key TEXT NOT NULL,
    pattern TEXT NOT NULL,
    topic_tags JSONB NOT NULL,
    confidence DOUBLE PRECISION NOT NULL,
    source_count BIGINT NOT NULL,
    contributed_by TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (team_id, pattern_key)
);
)SQL",
};
// Versions count steps: a database at version N has run kMigrations[0] through kMigrations[N-1].
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));
// pg_advisory_xact_lock key of the migration ("korv" "hub1").
constexpr int64_t kMigrationLock = 0x6b6f7276'68756231;

// The calling thread's connection to `url`.
pqxx::connection& connection_for(const std::string& url) {
  // Each thread keeps one connection. It is replaced when the URL differs from last time or the
  // connection is no longer open.
  thread_local std::unique_ptr<pqxx::connection> conn;
  thread_local std::string conn_url;
  if (!conn || conn_url != url || !conn->is_open()) {
    conn.reset();
    conn = std::make_unique<pqxx::connection>(url);
    conn_url = url;
  }
  return *conn;
}

void drop_connection() {
  // The next call opens a new one (connection_for sees it closed).
}

// Runs `fn(work)` in one transaction on this thread's connection and commits; a broken
// connection is retried once on a new one.
template <class F>
auto in_transaction(const std::string& url, F&& fn) {
  // Only broken_connection is retried: attempt 0 loops again, and attempt 1 rethrows. Other
  // exceptions leave at once, and the pqxx::work is destroyed without commit, so nothing from a
  // failed fn is kept.
  for (int attempt = 0;; ++attempt) {
    try {
      pqxx::connection& conn = connection_for(url);
      pqxx::work work(conn);
      if constexpr (std::is_void_v<decltype(fn(work))>) {
        fn(work);
        work.commit();
        return;
      } else {
        auto out = fn(work);
        work.commit();
        return out;
      }
    } catch (const pqxx::broken_connection&) {
      drop_connection();
      if (attempt > 0) throw;
    }
  }
}

std::string hash_secret(const std::string& secret) { return sha256_hex(secret); }

std::string pattern_key(const std::string& pattern) {
  // Patterns that differ only in case or surrounding whitespace share a key, so " Foo" and "foo"
  // land in the same row.
  return sha256_hex(py_lower(py_strip(pattern)));
}

Tokens issue_tokens(pqxx::work& work, const User& user, const StoreOptions& options) {
  Tokens tokens;
  tokens.access_token = new_secret();
  tokens.refresh_token = new_secret();
  // Both lifetimes are passed as seconds and turned into intervals by the database, so expiry
  // follows the database clock.
  tokens.expires_in = options.access_ttl.count();
  tokens.user = user;
  work.exec_params(
      "INSERT INTO tokens (token_hash, user_id, kind, expires_at) VALUES "
      "($1, $2, 'access', now() + make_interval(secs => $3)), "
      "($4, $2, 'refresh', now() + make_interval(secs => $5))",
      hash_secret(tokens.access_token), user.id, static_cast<double>(options.access_ttl.count()),
      hash_secret(tokens.refresh_token), static_cast<double>(options.refresh_ttl.count()));
  // Expired tokens of the account go as new ones come: the table does not grow with use.
  work.exec_params("DELETE FROM tokens WHERE user_id = $1 AND expires_at < now()", user.id);
  return tokens;
}

User user_of_row(const pqxx::row& row) {
  // Columns must come in the order id, email, sync_salt, which every query below selects or
  // returns.
  return User{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>()};
}

}  // namespace

std::string new_secret() {
  // 32 random bytes encode to 44 base64 characters ending in one '='. Mapping '+' and '/' and
  // stripping the padding gives 43 URL-safe characters.
  std::vector<unsigned char> bytes = random_bytes(32);
  std::string text =
      base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

HubStore::HubStore(StoreOptions options) : options_(std::move(options)) {}

int HubStore::schema_version() { return kSchemaVersion; }

// The advisory lock makes concurrent hubs migrate one at a time, and it is released at commit. All
// steps and the version update share one transaction, so a failing step leaves the schema at its
// old version.
void HubStore::migrate() {
  try {
    in_transaction(options_.database_url, [](pqxx::work& work) {
      work.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
      work.exec("CREATE TABLE IF NOT EXISTS hub_schema (version INTEGER NOT NULL)");
      pqxx::result r = work.exec("SELECT version FROM hub_schema");
      int version = 0;
      // A fresh database has no row yet; inserting 0 gives the single row the final UPDATE sets.
      if (r.empty()) {
        work.exec("INSERT INTO hub_schema (version) VALUES (0)");
      } else {
        version = r[0][0].as<int>();
      }
      // A newer database is refused rather than used, because this hub's queries may not match its
      // tables.
      if (version > kSchemaVersion) {
        throw StoreError("the database's schema (version " + std::to_string(version) +
                         ") is newer than this hub's (version " + std::to_string(kSchemaVersion) +
                         ")");
      }
      for (int step = version; step < kSchemaVersion; ++step) {
        work.exec(kMigrations[step]);
        named_logger<"korvane.hub.store">()->info("Schema migrated to version {}", step + 1);
      }
      work.exec_params("UPDATE hub_schema SET version = $1", kSchemaVersion);
    });
  } catch (const StoreError&) {
    // StoreError passes through unchanged; any other failure is wrapped with a prefix.
    throw;
  } catch (const std::exception& e) {
    throw StoreError(std::string("cannot migrate the database: ") + e.what());
  }
}

std::string HubStore::add_user_code(const std::string& email) {
  // Addresses are trimmed and lowercased before use, so case variants map to one account.
  const std::string address = py_lower(py_strip(email));
  if (address.find('@') == std::string::npos || address.size() > 320) {
    throw InputError("not an e-mail address: " + email);
  }
  return in_transaction(options_.database_url, [&](pqxx::work& work) {
    std::vector<unsigned char> salt = random_bytes(16);
    // For an existing address the insert does nothing, keeping its id and sync_salt. The SELECT
    // then finds the row either way.
    work.exec_params(
        "INSERT INTO users (id, email, sync_salt) VALUES ($1, $2, $3) "
        "ON CONFLICT (email) DO NOTHING",
        uuid4(), address,
        base64_encode(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size())));
    pqxx::result r = work.exec_params("SELECT id FROM users WHERE email = $1", address);
    // The code is the first 24 characters of a new secret. It is returned in plain text and stored
    // only as its hash, with an expiry of code_ttl.
    std::string code = new_secret().substr(0, 24);
    work.exec_params(
        "INSERT INTO signin_codes (code_hash, user_id, expires_at) "
        "VALUES ($1, $2, now() + make_interval(secs => $3))",
        hash_secret(code), r[0][0].as<std::string>(),
        static_cast<double>(options_.code_ttl.count()));
    return code;
  });
}

bool HubStore::add_team(const std::string& team) {
  if (team.empty() || team.size() > 200) throw InputError("a team name has 1 to 200 characters");
  return in_transaction(options_.database_url, [&](pqxx::work& work) {
    pqxx::result r =
        work.exec_params("INSERT INTO teams (id) VALUES ($1) ON CONFLICT DO NOTHING", team);
    // True only when this call created the team; an existing name gives false.
    return r.affected_rows() == 1;
  });
}

void HubStore::add_member(const std::string& team, const std::string& email) {
  in_transaction(options_.database_url, [&](pqxx::work& work) {
    pqxx::result t = work.exec_params("SELECT 1 FROM teams WHERE id = $1", team);
    // Throwing inside the transaction aborts it, so nothing is written. Adding a member twice is a
    // no-op.
    if (t.empty()) throw InputError("no team named " + team);
    pqxx::result u =
        work.exec_params("SELECT id FROM users WHERE email = $1", py_lower(py_strip(email)));
    if (u.empty()) throw InputError("no account for " + email);
    work.exec_params(
        "INSERT INTO team_members (team_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING", team,
        u[0][0].as<std::string>());
  });
}

std::optional<Tokens> HubStore::sign_in(const std::string& email, const std::string& code) {
  return in_transaction(options_.database_url, [&](pqxx::work& work) -> std::optional<Tokens> {
    // Deleting the code with RETURNING both checks and consumes it, so a code signs in at most
    // once. It must belong to the given address and not have expired.
    pqxx::result r = work.exec_params(
        "DELETE FROM signin_codes c USING users u WHERE c.code_hash = $1 AND c.user_id = u.id "
        "AND u.email = $2 AND c.expires_at > now() RETURNING u.id, u.email, u.sync_salt",
        hash_secret(code), py_lower(py_strip(email)));
    if (r.empty()) return std::nullopt;
    return issue_tokens(work, user_of_row(r[0]), options_);
  });
}

std::optional<Tokens> HubStore::refresh(const std::string& refresh_token) {
  return in_transaction(options_.database_url, [&](pqxx::work& work) -> std::optional<Tokens> {
    // The refresh token is consumed the same way, so each one works once and is replaced by the
    // new pair from issue_tokens.
    pqxx::result r = work.exec_params(
        "DELETE FROM tokens t USING users u WHERE t.token_hash = $1 AND t.kind = 'refresh' "
        "AND t.user_id = u.id AND t.expires_at > now() RETURNING u.id, u.email, u.sync_salt",
        hash_secret(refresh_token));
    if (r.empty()) return std::nullopt;
    return issue_tokens(work, user_of_row(r[0]), options_);
  });
}

std::optional<User> HubStore::authenticate(const std::string& access_token) {
  return in_transaction(options_.database_url, [&](pqxx::work& work) -> std::optional<User> {
    // Only an unexpired token of kind 'access' matches; a refresh token sent here finds nothing.
    pqxx::result r = work.exec_params(
        "SELECT u.id, u.email, u.sync_salt FROM tokens t JOIN users u ON u.id = t.user_id "
        "WHERE t.token_hash = $1 AND t.kind = 'access' AND t.expires_at > now()",
        hash_secret(access_token));
    if (r.empty()) return std::nullopt;
    return user_of_row(r[0]);
  });
}

int64_t HubStore::push(const std::string& user_id, const std::string& project_hash,
                       const std::vector<SyncItem>& items) {
  return in_transaction(options_.database_url, [&](pqxx::work& work) {
    int64_t written = 0;
    for (const SyncItem& item : items) {
      // An existing row is updated only when its stored version is lower. A new txid and seq move
      // the updated row past every cursor already handed out, so pullers see it again. With stored
      // version 3, pushing 3 writes 0 rows and pushing 4 writes 1.
      pqxx::result r = work.exec_params(
          "INSERT INTO sync_items (user_id, project_hash, data_type, item_id, content, metadata, "
          "version) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7) "
          "ON CONFLICT (user_id, project_hash, data_type, item_id) DO UPDATE SET "
          "content = EXCLUDED.content, metadata = EXCLUDED.metadata, version = EXCLUDED.version, "
          "txid = pg_current_xact_id(), seq = nextval('sync_items_seq') "
          "WHERE sync_items.version < EXCLUDED.version",
          user_id, project_hash, item.data_type, item.item_id, item.content, item.metadata,
          item.version);
      // affected_rows is 0 for a conflict the WHERE rejected, so written counts only real inserts
      // and updates.
      written += r.affected_rows();
    }
    return written;
  });
}

PullPage HubStore::pull(const std::string& user_id, const std::string& project_hash,
                        const std::string& cursor, int64_t limit) {
  // The cursor is "<txid>:<seq>" of the last item handed out.
  std::string txid = "0";
  int64_t seq = 0;
  // Both parts must be 1 to 19 decimal digits. Otherwise the defaults "0" and 0 remain, and the
  // pull starts from the beginning.
  if (auto colon = cursor.find(':'); colon != std::string::npos) {
    const std::string t = cursor.substr(0, colon);
    const std::string s = cursor.substr(colon + 1);
    const auto digits = [](const std::string& v) {
      return !v.empty() && v.size() < 20 && v.find_first_not_of("0123456789") == std::string::npos;
    };
    if (digits(t) && digits(s)) {
      txid = t;
      seq = std::stoll(s);
    }
  }
  return in_transaction(options_.database_url, [&](pqxx::work& work) {
    // Rows are ordered by the transaction that wrote them; a row is handed out only once
    // every transaction before its own has ended (txid below the snapshot's xmin), so a
    // write that commits later always sorts after the cursor. The order is by the txid's
    // number: PostgreSQL 15 compares xid8 values but does not sort by them (ORDER BY txid
    // kept the rows' stored order, and the cursor then passed rows never handed out).
    pqxx::result r = work.exec_params(
        "SELECT data_type, item_id, content, metadata::text, version, txid::text, seq "
        "FROM sync_items WHERE user_id = $1 AND project_hash = $2 "
        "AND (txid, seq) > ($3::xid8, $4::bigint) "
        "AND txid < pg_snapshot_xmin(pg_current_snapshot()) "
        "ORDER BY txid::text::bigint, seq LIMIT $5",
        user_id, project_hash, txid, seq, limit + 1);
    PullPage page;
    // An empty page returns the caller's own cursor, so the client resumes from the same point
    // next time.
    page.cursor = cursor;
    for (pqxx::result::size_type i = 0; i < r.size(); ++i) {
      // Reaching index `limit` means the extra row exists. It is not returned, and more becomes
      // true; with limit 2 and 3 rows, two are returned.
      if (static_cast<int64_t>(i) == limit) {
        page.more = true;
        break;
      }
      const pqxx::row row = r[i];
      page.items.push_back(SyncItem{row[0].as<std::string>(), row[1].as<std::string>(),
                                    row[2].as<std::string>(), row[3].as<std::string>(),
                                    row[4].as<int64_t>()});
      // The cursor becomes the last returned row's txid and seq, which the next call compares
      // against with (txid, seq) >.
      page.cursor = row[5].as<std::string>() + ":" + row[6].as<std::string>();
    }
    return page;
  });
}

bool HubStore::is_member(const std::string& user_id, const std::string& team) {
  return in_transaction(options_.database_url, [&](pqxx::work& work) {
    return !work.exec_params("SELECT 1 FROM team_members WHERE team_id = $1 AND user_id = $2", team,
                             user_id)
                .empty();
  });
}

int64_t HubStore::push_patterns(const std::string& user_id, const std::string& team,
                                const std::vector<TeamPattern>& patterns) {
  return in_transaction(options_.database_url, [&](pqxx::work& work) {
    int64_t written = 0;
    for (const TeamPattern& p : patterns) {
      // A row is replaced only when the new confidence is at least the stored one. source_count
      // keeps the larger value, and the stored pattern text is not updated. A lower-confidence
      // push writes nothing and adds 0.
      pqxx::result r = work.exec_params(
          "INSERT INTO team_patterns (team_id, pattern_key, pattern, topic_tags, confidence, "
          "source_count, contributed_by) VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7) "
          "ON CONFLICT (team_id, pattern_key) DO UPDATE SET topic_tags = EXCLUDED.topic_tags, "
          "confidence = EXCLUDED.confidence, source_count = GREATEST(team_patterns.source_count, "
          "EXCLUDED.source_count), contributed_by = EXCLUDED.contributed_by, updated_at = now() "
          "WHERE team_patterns.confidence <= EXCLUDED.confidence",
          team, pattern_key(p.pattern), p.pattern, py_dumps(Json(p.topic_tags)), p.confidence,
          p.source_count, user_id);
      written += r.affected_rows();
    }
    return written;
  });
}

std::vector<TeamPattern> HubStore::team_patterns(const std::string& team, int64_t limit) {
  return in_transaction(options_.database_url, [&](pqxx::work& work) {
    // Patterns come highest confidence first; pattern_key breaks ties so the order is stable
    // between pulls.
    pqxx::result r = work.exec_params(
        "SELECT pattern, topic_tags::text, confidence, source_count FROM team_patterns "
        "WHERE team_id = $1 ORDER BY confidence DESC, pattern_key LIMIT $2",
        team, limit);
    std::vector<TeamPattern> out;
    for (const pqxx::row& row : r) {
      TeamPattern p;
      p.pattern = row[0].as<std::string>();
      Json tags;
      // Stored tags that fail to parse, or entries that are not strings, are dropped instead of
      // failing the read.
      if (py_loads(row[1].as<std::string>(), tags) && tags.is_array()) {
        for (const Json& t : tags) {
          if (t.is_string()) p.topic_tags.push_back(t.get<std::string>());
        }
      }
      p.confidence = row[2].as<double>();
      p.source_count = row[3].as<int64_t>();
      out.push_back(std::move(p));
    }
    return out;
  });
}

}  // namespace korvane::hub
