/*
 * Draws secure random bytes from OpenSSL and turns them, and SHA-256 and HMAC-SHA-256 digests,
 * into lower-case hex; also compares secrets in constant time. to_hex is the one encoder the other
 * functions share.
 */
#include "base/ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/errors.h"
#include "base/random.h"

namespace korvane {

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> out(n);
  // With n == 0 the random source is not called and the result is empty.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw CryptoError("secure random source failed");
  }
  return out;
}

std::string to_hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.resize(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // Two characters per byte, high nibble first: 0xA7 becomes "a7".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  return out;
}

std::string to_hex(const std::string& bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string random_hex(size_t nbytes) {
  auto b = random_bytes(nbytes);
  return to_hex(b.data(), b.size());
}

std::string uuid4() {
  SystemRandom random;
  return uuid4(random);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(digest, sizeof digest);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC returns null on failure; length receives the digest size, 32 bytes for SHA-256.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length)) {
    throw CryptoError("HMAC-SHA-256 failed");
  }
  return to_hex(digest, length);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp reads every byte, so the time does not depend on where the first difference
  // lies.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvane
