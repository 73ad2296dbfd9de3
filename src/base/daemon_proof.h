// How a client tells the daemon from whatever else listens on the port named in
// ~/.korvane/daemon_port, before it sends the daemon's token or any content: it sends a
// fresh random nonce to GET /health/challenge (no token), and only the process that holds
// the token can answer HMAC-SHA-256(token, nonce). The route's path, parameter and answer
// key are a wire format shared by the daemon and its clients and must not change.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/ids.h"

namespace korvane {

inline constexpr const char* DAEMON_CHALLENGE_PATH = "/health/challenge";
inline constexpr const char* DAEMON_CHALLENGE_PARAM = "nonce";
inline constexpr const char* DAEMON_PROOF_KEY = "proof";
// A nonce is 32 to 128 hex characters (16 to 64 random bytes).
inline constexpr size_t DAEMON_NONCE_MIN = 32;
inline constexpr size_t DAEMON_NONCE_MAX = 128;

inline bool valid_daemon_nonce(std::string_view nonce) {
  if (nonce.size() < DAEMON_NONCE_MIN || nonce.size() > DAEMON_NONCE_MAX) return false;
  for (char c : nonce) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The daemon's answer to `nonce`: HMAC-SHA-256 keyed with the token text, hex.
inline std::string daemon_token_proof(std::string_view token, std::string_view nonce) {
  return hmac_sha256_hex(token, nonce);
}

}  // namespace korvane
