/*
 * Wraps OpenSSL's EVP block codec for Base64. Decoding checks length, alphabet and the position of
 * '=' itself, then trims the bytes that padding adds to the block decoder's multiple-of-three
 * output.
 */
#include "base/base64.h"

#include <openssl/evp.h>

namespace korvane {

std::string base64_encode(std::string_view bytes) {
  // Four characters per started three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  return base64_decode(text, 4096);
}

std::optional<std::string> base64_decode(std::string_view text, size_t max_chars) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > max_chars) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' may appear only in the last two positions, and in the second-to-last only if the last is
    // '=' too: "QQ==" passes, "QQ=A" is refused.
    const bool pad = c == '=' && i >= text.size() - 2 &&
                     (i == text.size() - 1 || text[text.size() - 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // Example: "QQ==" decodes to 3 bytes with 2 padding characters, leaving 1 byte.
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace korvane
