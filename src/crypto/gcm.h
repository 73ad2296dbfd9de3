// The content cipher and the master-key derivation: AES-256-GCM with a fresh 12-byte nonce
// and no associated data, and PBKDF2-HMAC-SHA256. Stored formats (must not change): a
// sealed blob is nonce (12) || ciphertext || tag (16). Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace korvane {

inline constexpr size_t IV_SIZE = 12;
inline constexpr size_t KEY_SIZE = 32;
inline constexpr size_t TAG_SIZE = 16;
inline constexpr int PBKDF2_ITERATIONS = 480000;

using KeyBytes = std::array<unsigned char, KEY_SIZE>;

// Authentication failure (wrong key, altered nonce/ciphertext/tag, truncated blob) or a
// plaintext that is not valid UTF-8. Derives from CryptoError.
class DecryptError : public CryptoError {
 public:
  using CryptoError::CryptoError;
};

// AES-256-GCM with a fresh 12-byte nonce and no associated data: nonce || ct || tag.
std::string gcm_seal(const KeyBytes& key, std::string_view plaintext);
// The inverse; throws DecryptError when the blob is short or does not authenticate.
std::string gcm_open(const KeyBytes& key, std::string_view blob);

// The same cipher over a whole file, streamed in chunks of CHUNK bytes, so memory use does
// not grow with the file: `out` (created 0600, replaced) holds nonce || ciphertext || tag,
// the sealed-blob layout. Returns the bytes written. Throws IoError, CryptoError.
uint64_t gcm_seal_file(const KeyBytes& key, const std::filesystem::path& in,
                       const std::filesystem::path& out);
// The inverse: the plaintext of the sealed file `in` into `out` (created 0600, replaced).
// Throws DecryptError when the file is short or does not authenticate; `out` is removed
// then, so no unauthenticated byte stays behind. Returns the plaintext's size.
uint64_t gcm_open_file(const KeyBytes& key, const std::filesystem::path& in,
                       const std::filesystem::path& out);

// PBKDF2-HMAC-SHA256(password = machine_id + ":" + project_hash, salt, iterations, 32).
KeyBytes derive_master_key(const std::string& machine_id, const std::string& project_hash,
                           std::string_view salt, int iterations = PBKDF2_ITERATIONS);

}  // namespace korvane
