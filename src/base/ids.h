// Identifiers and secure randomness (OpenSSL RAND_bytes). Safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace korvane {

// Random UUID4 text, like str(uuid.uuid4()).
std::string uuid4();
// n secure random bytes as 2n lower-case hex characters (secrets.token_hex(n)).
std::string random_hex(size_t nbytes);
// n secure random bytes. Throws CryptoError if the source fails.
std::vector<unsigned char> random_bytes(size_t n);
// Lower-case hex of bytes.
std::string to_hex(const unsigned char* data, size_t n);
std::string to_hex(const std::string& bytes);
// hashlib.sha256(text.encode()).hexdigest()
std::string sha256_hex(std::string_view data);
// HMAC-SHA-256 of `data` under `key`, as 64 lower-case hex characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// Constant-time comparison of two texts (different lengths compare unequal).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace korvane
