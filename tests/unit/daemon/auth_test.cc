/*
 * Unit tests for the daemon's authentication pieces. A fake clock drives them so that every expiry
 * boundary can be hit exactly. TokenStore is checked on disk in a temporary directory: it must
 * write a fresh 64-hex-digit master token at each start with owner-only permissions, and reload it
 * trimmed. SessionStore is checked for the shapes of its ids and tokens, for a 24-hour lifetime
 * that lookups enforce, and for how revocation, listing and sweeping interact. PresenceTable's
 * 120-second window and check_bearer's mapping of Authorization headers to Access kinds and
 * refusal answers close the file.
 */
#include "daemon/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace korvane::daemon {
namespace {

using korvane::testing::FakeClock;
using korvane::testing::TempDir;

// Checks both the exact length and that every character is 0-9 or a-f. Uppercase hex fails, and so
// does a 64-digit token with a trailing newline, which is 65 characters long.
bool is_lower_hex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(TokenStoreTest, WritesAFreshOwnerOnlyTokenAtEveryStart) {
  TempDir dir;
  auto file = dir.path() / "daemon_token";
  TokenStore first(file);
  // A store that has not yet generated anything holds no token, so a master token exists only
  // after generate_and_persist.
  EXPECT_FALSE(first.current_token());
  std::string a = first.generate_and_persist();
  EXPECT_TRUE(is_lower_hex(a, 64));
  EXPECT_EQ(read_file(file).value(), a);  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: 0600 means the owner may read and write, and group and
  // others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second store on the same path stands for a restart. It must produce a different token, and
  // the file then holds only the newest one.
  TokenStore second(file);
  std::string b = second.generate_and_persist();
  EXPECT_NE(a, b);
  EXPECT_EQ(TokenStore::load_existing_token(file).value(), b);
}

TEST(TokenStoreTest, LoadExistingTokenStripsAndRejectsEmptyOrMissing) {
  TempDir dir;
  auto file = dir.path() / "daemon_token";
  EXPECT_FALSE(TokenStore::load_existing_token(file));
  // Content that is only whitespace counts as no token, the same as a missing file.
  write_secret_file(file, "  \n");
  EXPECT_FALSE(TokenStore::load_existing_token(file));
  write_secret_file(file, " abc\n");
  EXPECT_EQ(TokenStore::load_existing_token(file).value(), "abc");
}

class SessionStoreTest : public ::testing::Test {
 protected:
  FakeClock clock;
  SessionStore store{clock};
};

// The fake clock starts at a fixed instant, so the timestamps can be compared as text; expires_at
// is exactly 24 hours after created_at.
TEST_F(SessionStoreTest, IssuesSessionsThatExpireAfterTwentyFourHours) {
  SessionInfo s = store.create_session("vscode", "/w", std::nullopt);
  EXPECT_TRUE(is_lower_hex(s.session_id, 16));
  EXPECT_TRUE(is_lower_hex(s.token, 64));
  EXPECT_EQ(session_time_text(s.created_at), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(session_time_text(s.expires_at), "2026-01-02T00:00:00+00:00");

  // Looking the token up after 3600.5 s refreshes last_seen, and the half second appears as six
  // fractional digits in its text.
  clock.advance(3600.5);
  auto found = store.lookup(s.token);
  ASSERT_TRUE(found);
  EXPECT_EQ(session_time_text(found->last_seen), "2026-01-01T01:00:00.500000+00:00");

  clock.advance(24 * 3600 - 3600.5);  // exactly at expires_at: still valid
  EXPECT_TRUE(store.lookup(s.token));
  // One millisecond past expires_at the lookup fails, so validity includes the expiry instant
  // itself but nothing after it.
  clock.advance(0.001);
  EXPECT_FALSE(store.lookup(s.token));
  // The failed lookup marked it revoked: gone from the listing before any sweep.
  EXPECT_TRUE(store.list_sessions().empty());
  // The session caught by the failed lookup is still held, so the sweep removes exactly one.
  EXPECT_EQ(store.sweep_expired(), 1u);
}

TEST_F(SessionStoreTest, ListingKeepsCreationOrderAndShowsExpiredUntilCaught) {
  SessionInfo a = store.create_session("vscode", std::nullopt, std::nullopt);
  clock.advance(3600);
  SessionInfo b = store.create_session("desktop", std::nullopt, "0123456789abcdef");
  // Session a was created at 0 and b at 3600, so now is 24 h + 1 s: a is 1 s past expiry and b is
  // 23 h + 1 s old. active_sessions filters by time, while the listing still shows a.
  clock.advance(23 * 3600 + 1);  // a expired, not yet looked up or swept
  auto listed = store.list_sessions();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].session_id, a.session_id);
  EXPECT_EQ(listed[1].session_id, b.session_id);
  EXPECT_EQ(store.active_sessions().size(), 1u);

  // The JSON form has seven keys and never the token; the project hash given at creation comes
  // back unchanged.
  Json j = listed[1].to_json();
  EXPECT_EQ(py_dumps(Json::array({j.value("project_hash", Json())})), "[\"0123456789abcdef\"]");
  EXPECT_FALSE(j.contains("token"));
  EXPECT_EQ(j.size(), 7u);

  // The sweep drops a because it is past expiry, and b stays.
  EXPECT_EQ(store.sweep_expired(), 1u);
  ASSERT_EQ(store.list_sessions().size(), 1u);
  EXPECT_EQ(store.list_sessions()[0].session_id, b.session_id);
}

TEST_F(SessionStoreTest, RevokedSessionsStopWorkingButAreStillFoundByRevoke) {
  SessionInfo s = store.create_session("cursor", std::nullopt, std::nullopt);
  EXPECT_TRUE(store.revoke(s.session_id));
  EXPECT_FALSE(store.lookup(s.token));
  EXPECT_TRUE(store.list_sessions().empty());
  EXPECT_TRUE(store.revoke(s.session_id));  // still held until swept after expiry
  // An id that was never issued is not found.
  EXPECT_FALSE(store.revoke("0000000000000000"));
  // Past expiry the revoked session is swept, after which revoke no longer finds it.
  clock.advance(24 * 3600 + 1);
  EXPECT_EQ(store.sweep_expired(), 1u);
  EXPECT_FALSE(store.revoke(s.session_id));
}

// Each mark_seen records a type's last time. A snapshot keeps the types seen within the last 120
// seconds and lists them alphabetically, not in the order they were marked.
TEST(PresenceTableTest, TypesAgeOutAfterTheWindow) {
  FakeClock clock;
  PresenceTable table(clock);
  EXPECT_FALSE(table.snapshot().any);
  table.mark_seen("windsurf");
  clock.advance(60);
  table.mark_seen("browser");
  auto snap = table.snapshot();
  // Marking "windsurf" is what sets the snapshot's vscode flag, and any is true while at least one
  // type is inside the window.
  EXPECT_TRUE(snap.vscode);
  EXPECT_TRUE(snap.browser);
  EXPECT_FALSE(snap.desktop);
  EXPECT_EQ(snap.types, (std::vector<std::string>{"browser", "windsurf"}));

  clock.advance(60);  // windsurf seen exactly 120 s ago: still inside
  EXPECT_TRUE(table.snapshot().vscode);
  // 120.01 s after the first mark it drops out. 60 s later the browser mark, made at 60, is 120.01
  // s old as well, so nothing is left.
  clock.advance(0.01);
  snap = table.snapshot();
  EXPECT_FALSE(snap.vscode);
  EXPECT_EQ(snap.types, (std::vector<std::string>{"browser"}));
  clock.advance(60);
  EXPECT_FALSE(table.snapshot().any);
}

// Every header shape is run through check_bearer with a known master of 64 'a's and one live
// session token.
TEST(BearerCheckTest, ClassifiesEveryKindOfAuthorizationHeader) {
  FakeClock clock;
  SessionStore sessions(clock);
  SessionInfo s = sessions.create_session("vscode", std::nullopt, std::nullopt);
  std::optional<std::string> master = std::string(64, 'a');
  using K = Access::Kind;
  // The scheme word matches in any letter case and needs a blank after it, and blanks around the
  // token are trimmed. A header that does not start with the word is kMissing, the word followed
  // by only a blank is kInvalid, and a token off by one character is kInvalid too.
  struct Case {
    std::optional<std::string> header;
    K kind;
  };
  const Case cases[] = {
      {std::nullopt, K::kMissing},
      {"", K::kMissing},
      {"Basic abc", K::kMissing},
      {"Bearer", K::kMissing},  // no blank after the word
      {"Bearer " + *master, K::kMaster},
      {"bEaReR " + *master, K::kMaster},
      {"Bearer   " + *master + "  ", K::kMaster},
      {"Bearer " + master->substr(1), K::kInvalid},
      {"Bearer ", K::kInvalid},
      {"Bearer " + s.token, K::kSession},
      {"Bearer " + s.token + "x", K::kInvalid},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    Access a = check_bearer(h, master, sessions);
    EXPECT_EQ(a.kind, c.kind) << (c.header ? *c.header : "<none>");
  }
  // A session match also reports which session it was.
  Access sa = check_bearer("Bearer " + s.token, master, sessions);
  EXPECT_EQ(sa.session_id, s.session_id);

  // With no master token loaded yet, a header that would otherwise match gets kNotReady and a 503
  // refusal instead of a 401.
  Access not_ready = check_bearer("Bearer " + *master, std::nullopt, sessions);
  EXPECT_EQ(not_ready.kind, K::kNotReady);
  EXPECT_EQ(not_ready.refusal_status(), 503);
  EXPECT_STREQ(not_ready.refusal_detail(), "Daemon not ready");
  Access missing = check_bearer(std::nullopt, master, sessions);
  EXPECT_EQ(missing.refusal_status(), 401);
  EXPECT_STREQ(missing.refusal_detail(), "Missing Bearer token");
  // An unknown token's refusal tells the client to re-read the token file, since each start writes
  // a new master token.
  EXPECT_STREQ(check_bearer("Bearer x", master, sessions).refusal_detail(),
               "Invalid token \xE2\x80\x94 daemon may have restarted, re-read "
               "~/.korvane/daemon_token");
}

TEST(BearerCheckTest, SessionLookupRefreshesLastSeen) {
  FakeClock clock;
  SessionStore sessions(clock);
  SessionInfo s = sessions.create_session("vscode", std::nullopt, std::nullopt);
  clock.advance(90);
  // Authenticating with a session token goes through lookup, so last_seen moves to 90 s after
  // creation.
  check_bearer("Bearer " + s.token, std::string(64, 'a'), sessions);
  EXPECT_EQ(session_time_text(sessions.list_sessions()[0].last_seen), "2026-01-01T00:01:30+00:00");
}

}  // namespace
}  // namespace korvane::daemon
