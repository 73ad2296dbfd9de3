/*
 * Turns a passphrase and a salt into the sync key, stores it with this machine's identifier in
 * sync_key.json, and seals or opens JSON payloads under it. Sealing writes compact JSON, runs
 * gcm_seal and encodes the result as Base64. Opening undoes these steps in reverse order and gives
 * nothing at any failed step instead of throwing.
 */
#include "sync/sync_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/ids.h"

namespace korvane::sync {

KeyBytes derive_sync_key(std::string_view passphrase, std::string_view salt, int iterations) {
  KeyBytes key{};
  // PBKDF2 fills exactly key.size() bytes. Any OpenSSL return other than 1 throws instead of
  // handing back the zeroed key.
  const int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()),
                                   static_cast<int>(salt.size()), iterations, EVP_sha256(),
                                   static_cast<int>(key.size()), key.data());
  if (ok != 1) throw CryptoError("sync key derivation failed");
  return key;
}

SyncKey save_sync_key(const std::filesystem::path& home, const KeyBytes& key) {
  SyncKey saved;
  saved.key = key;
  // The existing identifier is kept only when the whole file loads, key included, so a damaged
  // file gets a fresh identifier.
  if (std::optional<SyncKey> existing = load_sync_key(home)) {
    saved.device_id = existing->device_id;
  } else {
    saved.device_id = random_hex(16);
  }
  ensure_private_dir(home);
  Json doc{{"key",
            base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))},
           {"device_id", saved.device_id}};
  write_secret_file(home / SYNC_KEY_FILE, py_dumps_indent2(doc));
  return saved;
}

std::optional<SyncKey> load_sync_key(const std::filesystem::path& home) {
  std::optional<std::string> text;
  try {
    text = read_file(home / SYNC_KEY_FILE);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Json doc;
  if (!text || !py_loads(*text, doc) || !doc.is_object()) return std::nullopt;
  auto key = doc.find("key");
  auto device = doc.find("device_id");
  if (key == doc.end() || !key->is_string() || device == doc.end() || !device->is_string()) {
    return std::nullopt;
  }
  std::optional<std::string> bytes = base64_decode(key->get<std::string>());
  // A decoded key of any other length counts as no key.
  if (!bytes || bytes->size() != KEY_SIZE) return std::nullopt;
  SyncKey out;
  std::copy(bytes->begin(), bytes->end(), out.key.begin());
  // Wipes the decoded copy of the key before it is freed.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  out.device_id = device->get<std::string>();
  return out;
}

std::string seal_for_sync(const SyncKey& key, const Json& payload) {
  return base64_encode(gcm_seal(key.key, py_dumps(payload, {.compact = true})));
}

std::optional<Json> open_from_sync(const SyncKey& key, std::string_view sealed) {
  // Decoding is bounded by MAX_SEALED_CHARS, before any decryption is tried.
  std::optional<std::string> blob = base64_decode(sealed, MAX_SEALED_CHARS);
  if (!blob) return std::nullopt;
  std::string text;
  try {
    text = gcm_open(key.key, *blob);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Json payload;
  if (!py_loads(text, payload) || !payload.is_object()) return std::nullopt;
  return payload;
}

}  // namespace korvane::sync
