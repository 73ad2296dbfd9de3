/*
 * Reads and writes the sign-in state file under the home directory and answers whether someone is
 * signed in. Each query reads the file again. read_auth_state turns a missing, unreadable or
 * non-object file into nothing, and user_of also requires a non-empty "user" object, so
 * is_signed_in can be true while sync_enabled is false.
 */
#include "sync/auth_state.h"

#include "base/fs.h"
#include "base/log.h"
#include "foundation/engine.h"

namespace korvane::sync {

std::optional<Json> read_auth_state(const std::filesystem::path& home) {
  std::optional<std::string> text;
  try {
    text = read_file(home / AUTH_FILE);
  } catch (const std::exception& e) {
    named_logger<"korvane.sync.auth">()->debug("No auth file or parse error: {}", e.what());
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  Json state;
  // The parser's own message quotes the text it stopped at, which may be a token: only a
  // fixed text is logged.
  if (!py_loads(*text, state) || !state.is_object()) {
    named_logger<"korvane.sync.auth">()->debug(
        "No auth file or parse error: auth.json is not a JSON object");
    return std::nullopt;
  }
  return state;
}

void write_auth_state(const std::filesystem::path& home, const Json& state) {
  write_secret_file(home / AUTH_FILE, py_dumps_indent2(state));
}

std::optional<Json> user_of(const Json& state) {
  auto user = state.find("user");
  // A "user" that is an empty object, a string or null counts as no user.
  if (user == state.end() || !user->is_object() || user->empty()) return std::nullopt;
  return *user;
}

bool is_signed_in(Engine& engine) { return read_auth_state(engine.home()).has_value(); }

std::optional<Json> current_user(Engine& engine) {
  std::optional<Json> state = read_auth_state(engine.home());
  if (!state) return std::nullopt;
  return user_of(*state);
}

bool sync_enabled(Engine& engine) { return current_user(engine).has_value(); }

}  // namespace korvane::sync
