// The cloud account's sign-in state: <home>/auth.json, written by the client that signs the
// user in (an editor extension, the desktop application) and read here afresh at every use,
// never cached. The engine only replaces tokens inside it (cloud_sync.h); every other key the
// signing-in client wrote is kept. The file holds bearer tokens: it is written 0600 through a
// temp file and a rename, and neither it nor any part of it reaches a log line. Any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/json_writer.h"

namespace korvane {
class Engine;
}

namespace korvane::sync {

inline constexpr const char* AUTH_FILE = "auth.json";

// The state object, or nothing when the file is missing, unreadable or not a JSON object
// (logged at debug level without any of its text).
std::optional<Json> read_auth_state(const std::filesystem::path& home);

// Replaces the state file with `state` (two-space indentation) atomically, created 0600.
// Throws IoError.
void write_auth_state(const std::filesystem::path& home, const Json& state);

// The state's "user" object when it has a non-empty one.
std::optional<Json> user_of(const Json& state);

// True when the state file exists and parses.
bool is_signed_in(Engine& engine);
// The signed-in user object, or nothing.
std::optional<Json> current_user(Engine& engine);
// Sync is active exactly when there is a signed-in user.
bool sync_enabled(Engine& engine);

}  // namespace korvane::sync
