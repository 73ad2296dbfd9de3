/*
 * Implements the stateless parts of update trust: reading a manifest from JSON, mapping uname's
 * names to the words used in the request, parsing and ordering dotted versions, building the
 * signed text, and checking its Ed25519 signature through OpenSSL's EVP interface. A failed parse
 * or verification yields an empty optional or false; only from_json throws.
 */
#include "update/update_manifest.h"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <algorithm>
#include <memory>

namespace korvane::update {

namespace {

// ASCII-only lowering, so the results do not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing key, or a value that is not a string such as a numeric "url", reads as empty, which
// download_and_verify then refuses.
std::string text_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

UpdateManifest UpdateManifest::from_json(const nlohmann::json& j) {
  if (!j.is_object()) throw UpdateError("Update manifest is not a JSON object");
  auto it = j.find("version");
  if (it == j.end() || !it->is_string()) throw UpdateError("Update manifest missing version");
  UpdateManifest m;
  m.version = it->get<std::string>();
  m.url = text_field(j, "url");
  m.sha256 = text_field(j, "sha256");
  m.signature = text_field(j, "signature");
  return m;
}

// rfind at position 0 tests for a prefix: "Windows_NT" gives "windows" and "Darwin" gives "macos";
// any other name, an unknown one included, gives "linux".
std::string platform_word(std::string_view system_name) {
  const std::string s = lower(system_name);
  if (s.rfind("win", 0) == 0) return "windows";
  if (s.rfind("darwin", 0) == 0) return "macos";
  return "linux";
}

std::string architecture_word(std::string_view machine) {
  const std::string m = lower(machine);
  if (m == "amd64" || m == "x86_64") return "x64";
  if (m == "arm64" || m == "aarch64") return "arm64";
  return m;
}

// When uname fails, the platform falls back to "linux" and the architecture to "unknown".
std::string this_platform() {
  utsname u{};
  return ::uname(&u) == 0 ? platform_word(u.sysname) : "linux";
}

std::string this_architecture() {
  utsname u{};
  return ::uname(&u) == 0 ? architecture_word(u.machine) : "unknown";
}

// Walks the text once. Each part needs one to nine digits, so a part is at most 999999999 and
// cannot overflow. "1.2.10" pushes 1, 2 and 10 and returns at the end, while "1..2" and "1.2."
// reach a part with no digits, and a fifth part is refused.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
  std::vector<uint64_t> parts;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
      if (++digits > 9) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    parts.push_back(value);
    if (parts.size() > 4) return std::nullopt;
    if (i == text.size()) return parts;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
}

// Pads the shorter version with zeros: {1,2} against {1,2,0,1} compares 0 with 1 at the fourth
// place and returns -1.
int compare_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0;
    const uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The digest is lower-cased so that a manifest giving upper-case hex produces the same signed text
// as lower case.
std::string signed_text(const UpdateManifest& manifest, std::string_view platform,
                        std::string_view arch) {
  std::string out = "korvane-update-v1\n";
  out += "platform=" + std::string(platform) + "\n";
  out += "arch=" + std::string(arch) + "\n";
  out += "version=" + manifest.version + "\n";
  out += "sha256=" + lower(manifest.sha256) + "\n";
  return out;
}

std::optional<std::string> decode_public_key(std::string_view base64) {
  auto raw = base64_decode(base64);
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

// The lengths are checked before OpenSSL sees any data: 64 signature bytes and 32 key bytes.
// Ed25519 takes no separate digest, so the init gets a null digest and EVP_DigestVerify checks the
// whole message in one call.
bool verify_signature(const std::string& public_key, std::string_view message,
                      std::string_view signature_base64) {
  auto sig = base64_decode(signature_base64);
  if (!sig || sig->size() != 64 || public_key.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only a result of exactly 1 counts; 0 and negative error results both give false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                          sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace korvane::update
