/*
 * Signs in to the hub and saves the tokens it returns, pulls pages of synced items, keeps the pull
 * cursors, and reads the sync passphrase. login writes the auth state that a HubConnection's
 * authorized sends later use. Cursors live in a separate sync state file, one per local and remote
 * project pair. Every save reads that file again, so the other cursors are kept. A passphrase
 * given at login is turned into the sync key using the salt the hub sends.
 */
#include "sync/hub_client.h"

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "base/base64.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pytime.h"
#include "sync/auth_state.h"
#include "sync/cloud_sync.h"
#include "sync/sync_key.h"

namespace korvane::sync {

LoginOutcome login(HttpClient& http, const std::filesystem::path& home, const std::string& hub_url,
                   const std::string& email, const std::string& code,
                   const std::string& passphrase) {
  LoginOutcome out;
  std::string base = hub_url;
  while (base.ends_with('/')) base.pop_back();
  // This is checked before any request, so the email and code are never sent to a URL that fails
  // it.
  if (!acceptable_backend_url(base)) {
    out.error = "the hub URL must use https (plain http only to this machine)";
    return out;
  }
  HubConnection connection(home, base, &http);
  HubConnection::Answer answer =
      connection.post(base, "/auth/login", py_dumps(Json{{"email", email}, {"code", code}}),
                      nullptr, REFRESH_TIMEOUT_SECONDS, MAX_ANSWER_BYTES);
  // Status 0 means no HTTP answer arrived, which is reported apart from a refusal.
  if (answer.status == 0) {
    out.error = "the hub did not answer";
    return out;
  }
  if (answer.status != 200 || !answer.body || !success_true(*answer.body)) {
    // Any status other than 401, or a 200 whose "success" is not true, reports the number, e.g.
    // "status 200".
    out.error = answer.status == 401
                    ? "the sign-in code was refused (used, expired or mistyped)"
                    : "the hub refused the sign-in (status " + std::to_string(answer.status) + ")";
    return out;
  }
  const Json& data = answer.body->value("data", Json::object());
  const std::string access = text_of(data, "access_token");
  const std::string refresh = text_of(data, "refresh_token");
  auto user = data.find("user");
  if (access.empty() || refresh.empty() || user == data.end() || !user->is_object()) {
    out.error = "the hub's answer is incomplete";
    return out;
  }
  // The sync key is saved before the auth state. A missing salt returns before auth.json is
  // touched. An empty passphrase skips this step and leaves any saved key as it is.
  if (!passphrase.empty()) {
    std::optional<std::string> salt = base64_decode(text_of(data, "sync_salt"));
    if (!salt || salt->empty()) {
      out.error = "the hub sent no sync salt";
      return out;
    }
    save_sync_key(home, derive_sync_key(passphrase, *salt));
  }
  ensure_private_dir(home);
  // Starting from the existing state keeps the keys other clients wrote; a missing or unparsable
  // file starts from an empty object.
  Json state = read_auth_state(home).value_or(Json::object());
  state["access_token"] = access;
  state["refresh_token"] = refresh;
  state["user"] = *user;
  state["hub_url"] = base;
  state["saved_at"] = iso_format(DateTime::from_system(std::chrono::system_clock::now()));
  write_auth_state(home, state);
  out.ok = true;
  out.user = *user;
  return out;
}

std::optional<PulledPage> pull_page(HubConnection& connection, const std::string& project_hash,
                                    const std::string& cursor, int64_t limit) {
  Json body{{"project_hash", project_hash}, {"cursor", cursor}, {"limit", limit}};
  HubConnection::Answer answer = connection.send_authorized(
      "/sync/pull", py_dumps(body), PULL_TIMEOUT_SECONDS, MAX_PULL_ANSWER_BYTES);
  // ok() is tested first, and only then is the body dereferenced.
  if (!answer.ok() || !success_true(*answer.body)) {
    named_logger<"korvane.sync.hub_client">()->debug("Sync pull refused (status {})",
                                                     answer.status);
    return std::nullopt;
  }
  const Json& data = answer.body->value("data", Json::object());
  PulledPage page;
  page.cursor = text_of(data, "cursor");
  // Only a JSON true sets "more"; "true" or 1 leave it false.
  page.more = data.value("more", false) == true;
  auto items = data.find("items");
  // A missing or non-array "items" fails the whole page, while a non-object entry is only skipped.
  if (items == data.end() || !items->is_array()) return std::nullopt;
  for (const Json& item : *items) {
    if (!item.is_object()) continue;
    PulledItem p;
    p.data_type = text_of(item, "data_type");
    p.item_id = text_of(item, "item_id");
    p.content = text_of(item, "encrypted_content");
    if (auto m = item.find("metadata"); m != item.end() && m->is_object()) p.metadata = *m;
    // A version that is not an integer keeps the field's default.
    if (auto v = item.find("version"); v != item.end() && v->is_number_integer()) {
      p.version = v->get<int64_t>();
    }
    page.items.push_back(std::move(p));
  }
  return page;
}

namespace {

std::string cursor_key(const std::string& local_project, const std::string& remote_project) {
  // For example, local "a" and remote "b" give the key "a<-b".
  return local_project + "<-" + remote_project;
}

Json read_sync_state(const std::filesystem::path& home) {
  Json doc;
  try {
    std::optional<std::string> text = read_file(home / SYNC_STATE_FILE);
    if (text && py_loads(*text, doc) && doc.is_object()) return doc;
  } catch (const std::exception&) {
    // A damaged file starts the reads over: imports merge what is already here.
  }
  return Json::object();
}

}  // namespace

std::string load_cursor(const std::filesystem::path& home, const std::string& local_project,
                        const std::string& remote_project) {
  Json doc = read_sync_state(home);
  const Json cursors = doc.value("cursors", Json::object());
  // A "cursors" value that is not an object reads as an empty cursor.
  return cursors.is_object() ? text_of(cursors, cursor_key(local_project, remote_project).c_str())
                             : std::string();
}

void save_cursor(const std::filesystem::path& home, const std::string& local_project,
                 const std::string& remote_project, const std::string& cursor) {
  Json doc = read_sync_state(home);
  // A malformed "cursors" value is replaced, so any cursors it held are lost.
  if (!doc.contains("cursors") || !doc["cursors"].is_object()) doc["cursors"] = Json::object();
  doc["cursors"][cursor_key(local_project, remote_project)] = cursor;
  ensure_private_dir(home);
  write_secret_file(home / SYNC_STATE_FILE, py_dumps_indent2(doc));
}

std::string read_passphrase(const std::string& prompt) {
  // The environment variable wins over the terminal, even when it is set to an empty string.
  if (const char* env = std::getenv("KORVANE_SYNC_PASSPHRASE")) return env;
  std::string line;
  if (::isatty(STDIN_FILENO)) {
    std::cerr << prompt << std::flush;
    termios old{};
    // Echo is turned off only when the terminal attributes could be read, and only then restored.
    const bool got = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (got) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::getline(std::cin, line);
    if (got) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // Prints the newline that the unechoed Enter did not show.
    std::cerr << "\n";
  } else {
    // Input that is not a terminal gets no prompt; one line is read as it is.
    std::getline(std::cin, line);
  }
  return line;
}

}  // namespace korvane::sync
