// The sync key: what lets the user's other machines read the memories this one pushes. It
// is derived at `korvane login` from a passphrase the user sets and a salt the hub keeps
// for the account (PBKDF2-HMAC-SHA256), so every machine signed in with the same
// passphrase derives the same key; it is kept only in <home>/sync_key.json (0600) beside
// a random identifier of this machine, and never sent anywhere. Pushed memories are sealed
// under it (AES-256-GCM); the hub sees only the ciphertext and the summary metadata.
// Pure functions and file access; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "crypto/gcm.h"

namespace korvane::sync {

inline constexpr const char* SYNC_KEY_FILE = "sync_key.json";
// The stored "sealed" value of a pushed item's metadata (must not change).
inline constexpr const char* SYNC_SEAL_FORMAT = "sync-key-v1";
inline constexpr int SYNC_KEY_ITERATIONS = 600000;
// The longest sealed text opened (Base64 characters).
inline constexpr size_t MAX_SEALED_CHARS = 4 * 1024 * 1024;

struct SyncKey {
  KeyBytes key{};
  std::string device_id;  // this machine's random identifier (32 hex characters)
};

// PBKDF2-HMAC-SHA256(passphrase, salt, SYNC_KEY_ITERATIONS). Slow on purpose: call it off
// the engine loop. Throws CryptoError.
KeyBytes derive_sync_key(std::string_view passphrase, std::string_view salt,
                         int iterations = SYNC_KEY_ITERATIONS);

// Writes the key (0600, atomically) keeping the machine identifier already there, or a new
// one. Throws IoError.
SyncKey save_sync_key(const std::filesystem::path& home, const KeyBytes& key);
// The stored key, or nothing when there is none (signed in without a passphrase, or the
// file is damaged).
std::optional<SyncKey> load_sync_key(const std::filesystem::path& home);

// The payload's JSON sealed under the key, as standard Base64.
std::string seal_for_sync(const SyncKey& key, const Json& payload);
// The inverse; nothing when the text is not Base64, does not authenticate under this key
// (another passphrase) or is not a JSON object.
std::optional<Json> open_from_sync(const SyncKey& key, std::string_view sealed);

}  // namespace korvane::sync
