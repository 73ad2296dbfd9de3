// The client side of the user's hub beyond the push: signing in with a one-time code (and
// setting the sync key), reading pages of what the user's machines pushed, and remembering
// how far each project has read. Calls that reach the network or derive the key block:
// run them on a worker pool or in a command, never on the engine loop. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/json_writer.h"
#include "sync/hub_connection.h"

namespace korvane::sync {

// Stores the read positions, one per (local project, remote project).
inline constexpr const char* SYNC_STATE_FILE = "sync_state.json";
inline constexpr double PULL_TIMEOUT_SECONDS = 30.0;
inline constexpr size_t MAX_PULL_ANSWER_BYTES = 64 * 1024 * 1024;
inline constexpr int64_t PULL_PAGE_ITEMS = 500;

struct LoginOutcome {
  bool ok = false;
  std::string error;  // why not, in words for the user (never a token or the code)
  Json user;          // {"id", "email"} as the hub sent it
};

// Exchanges `code` for tokens at `hub_url` (/auth/login), derives the sync key from
// `passphrase` and the account's salt, and writes auth.json (access and refresh tokens,
// user, saved_at, hub_url; other keys kept) and the sync key. An empty passphrase signs in
// without a sync key (pushes then carry this machine's own ciphertext, which no other
// machine can read). The hub URL must be https, or http to a loopback address.
LoginOutcome login(HttpClient& http, const std::filesystem::path& home, const std::string& hub_url,
                   const std::string& email, const std::string& code,
                   const std::string& passphrase);

struct PulledItem {
  std::string data_type;
  std::string item_id;
  std::string content;  // as pushed (Base64 of sealed bytes, or text)
  Json metadata = Json::object();
  int64_t version = 0;
};

struct PulledPage {
  std::vector<PulledItem> items;
  std::string cursor;
  bool more = false;
};

// One page of the user's items of `project_hash` written after `cursor`. Nothing when the
// hub could not be reached or refused (signed out, the token refused after a refresh).
std::optional<PulledPage> pull_page(HubConnection& connection, const std::string& project_hash,
                                    const std::string& cursor, int64_t limit = PULL_PAGE_ITEMS);

// The read position of `remote_project` into `local_project` ("" before the first pull).
std::string load_cursor(const std::filesystem::path& home, const std::string& local_project,
                        const std::string& remote_project);
// Stores it (0600, atomically). Throws IoError.
void save_cursor(const std::filesystem::path& home, const std::string& local_project,
                 const std::string& remote_project, const std::string& cursor);

// The passphrase for the sync key: from KORVANE_SYNC_PASSPHRASE when set, else from a
// prompt without echo when standard input is a terminal, else the first line of standard
// input.
std::string read_passphrase(const std::string& prompt);

}  // namespace korvane::sync
