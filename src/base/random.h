// Randomness as an interface, so tests can fix the identifiers the engine draws. Components
// draw through the engine's seam (engine_random(engine) in foundation/seams.h); SystemRandom
// is the operating system's secure source (OpenSSL RAND_bytes, any thread). Key material and
// nonces are drawn by the encryption engine from the secure source itself and never through
// a replaceable seam.
#pragma once

#include <cstddef>
#include <string>

namespace korvane {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with `n` random bytes. Throws CryptoError when the source fails.
  virtual void fill(unsigned char* out, size_t n) = 0;
};

class SystemRandom : public Random {
 public:
  void fill(unsigned char* out, size_t n) override;
};

// A random UUID4 text from `random`, like str(uuid.uuid4()).
std::string uuid4(Random& random);

}  // namespace korvane
