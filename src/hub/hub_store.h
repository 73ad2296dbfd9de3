// The hub's storage: every account, token, synced item and team lives in one PostgreSQL
// database, so any number of hub processes can serve it; a hub keeps nothing of its own but
// per-process rate-limit counters. Tokens and sign-in codes are stored only as SHA-256
// hashes. Each call is one short transaction on the calling thread's own connection
// (opened on first use, reopened after a broken one). Any thread; calls block.
//
// Stored names (tables, columns, the migration numbers) must not change once released:
// a new shape is a new migration appended to the list in hub_store.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json_writer.h"

namespace korvane::hub {

// The database cannot be used (connection refused, a migration failed, a schema newer than
// this program).
class StoreError : public Error {
 public:
  using Error::Error;
};

// A command's argument names something that does not exist or is malformed.
class InputError : public Error {
 public:
  using Error::Error;
};

struct StoreOptions {
  std::string database_url;
  std::chrono::seconds access_ttl{15 * 60};
  std::chrono::seconds refresh_ttl{30 * 24 * 3600};
  std::chrono::seconds code_ttl{24 * 3600};
};

struct User {
  std::string id;
  std::string email;
  std::string sync_salt;  // Base64 of 16 random bytes, fixed for the account
};

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;  // seconds the access token lives
  User user;
};

// One item of a push or a pull, as the sync client sends it.
struct SyncItem {
  std::string data_type;
  std::string item_id;
  std::string content;
  std::string metadata;  // a JSON object's text
  int64_t version = 0;
};

struct PullPage {
  std::vector<SyncItem> items;
  std::string cursor;  // where the next page starts; hand it back unchanged
  bool more = false;
};

struct TeamPattern {
  std::string pattern;
  std::vector<std::string> topic_tags;
  double confidence = 0.0;
  int64_t source_count = 0;
};

class HubStore {
 public:
  explicit HubStore(StoreOptions options);

  // Creates or brings the schema to this program's version, under an advisory lock so hubs
  // starting together migrate once. Throws StoreError when the database cannot be reached,
  // a step fails (nothing of it is kept), or the schema is newer than this program.
  void migrate();
  // The schema version this program writes.
  static int schema_version();

  // --- accounts (the administrator's commands) ---
  // Creates the account when it is new; either way a fresh one-time sign-in code.
  // Throws InputError for an address without "@".
  std::string add_user_code(const std::string& email);
  // Creates a team (false when it already exists).
  bool add_team(const std::string& team);
  // Adds the account to the team; throws InputError naming what does not exist.
  void add_member(const std::string& team, const std::string& email);

  // --- tokens ---
  // Exchanges a sign-in code (used once, not expired) of `email` for new tokens.
  std::optional<Tokens> sign_in(const std::string& email, const std::string& code);
  // Replaces a refresh token (the old one stops working) with a new pair.
  std::optional<Tokens> refresh(const std::string& refresh_token);
  // The account of a live access token.
  std::optional<User> authenticate(const std::string& access_token);

  // --- sync ---
  // Stores each item once per (user, project, type, id); a version not newer than the
  // stored one changes nothing. Answers how many items were written.
  int64_t push(const std::string& user_id, const std::string& project_hash,
               const std::vector<SyncItem>& items);
  // The user's items of the project written after `cursor` ("" from the start), oldest
  // write first, at most `limit`. Only writes no concurrent transaction can still precede
  // are handed out, so a page never skips a write that commits later.
  PullPage pull(const std::string& user_id, const std::string& project_hash,
                const std::string& cursor, int64_t limit);

  // --- teams ---
  bool is_member(const std::string& user_id, const std::string& team);
  // Upserts patterns by their normalised text (the more confident copy wins). Answers how
  // many were written.
  int64_t push_patterns(const std::string& user_id, const std::string& team,
                        const std::vector<TeamPattern>& patterns);
  std::vector<TeamPattern> team_patterns(const std::string& team, int64_t limit);

 private:
  StoreOptions options_;
};

// 32 random bytes as URL-safe text without padding.
std::string new_secret();

}  // namespace korvane::hub
