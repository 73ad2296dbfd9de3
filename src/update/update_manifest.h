// What an update offer says and how it is trusted: the manifest record, the platform and
// architecture words of the check request, dotted version numbers and their order, and the
// Ed25519 signature that binds a package's digest to its version, platform and
// architecture. Pure functions; any thread.
//
// The signed text is, with "\n" after every line:
//   korvane-update-v1
//   platform=<platform word>
//   arch=<architecture word>
//   version=<manifest version>
//   sha256=<package digest, lower-case hex>
// so a signature made for one build cannot vouch for another version (no roll-back to an
// older signed package) or another machine type.
#pragma once

#include "base/base64.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace korvane::update {

class UpdateError : public Error {
 public:
  using Error::Error;
};

struct UpdateManifest {
  std::string version;    // required
  std::string url;        // empty when missing
  std::string sha256;     // as given; compared without regard to letter case
  std::string signature;  // base64 of the 64-byte Ed25519 signature; empty when missing

  // Reads the server's answer. Throws UpdateError when it is not an object or has no text
  // `version`; other fields that are missing or not text read as empty.
  static UpdateManifest from_json(const nlohmann::json& j);
};

// "windows" for a platform name beginning with "win", "macos" for "darwin", else "linux"
// (compared in lower case).
std::string platform_word(std::string_view system_name);
// The machine type lower-cased; amd64/x86_64 give "x64", arm64/aarch64 give "arm64".
std::string architecture_word(std::string_view machine);
// This process's words (uname).
std::string this_platform();
std::string this_architecture();

// "1.2.10" as {1, 2, 10}: one to four parts of one to nine digits each; nothing for any
// other text (signs, letters, empty parts, separators), so a version never names a path.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text);
// Negative, zero or positive as a is older than, equal to or newer than b; missing parts
// count as zero ("1.2" equals "1.2.0").
int compare_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

std::string signed_text(const UpdateManifest& manifest, std::string_view platform,
                        std::string_view arch);

// The 32 raw bytes of a public key given as base64; nothing when it is not exactly that.
std::optional<std::string> decode_public_key(std::string_view base64);
// Whether `signature_base64` is a valid Ed25519 signature of `message` under `public_key`
// (32 raw bytes). Malformed input is simply not valid.
bool verify_signature(const std::string& public_key, std::string_view message,
                      std::string_view signature_base64);

// Base64 without line breaks (standard alphabet, padded); decoding refuses anything else.
using korvane::base64_decode;
using korvane::base64_encode;

}  // namespace korvane::update
