/*
 * Fills buffers from OpenSSL's secure source and builds UUID4 text from any Random.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <climits>

#include "base/errors.h"
#include "base/ids.h"

namespace korvane {

void SystemRandom::fill(unsigned char* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int length, so large requests go in INT_MAX chunks.
    const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) throw CryptoError("secure random source failed");
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

std::string uuid4(Random& random) {
  unsigned char b[16];
  random.fill(b, sizeof b);
  // Sets version nibble 4.
  b[6] = (b[6] & 0x0f) | 0x40;
  // Sets variant bits 10.
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = to_hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

}  // namespace korvane
