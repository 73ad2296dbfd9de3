// Standard Base64 (RFC 4648 alphabet, padded, no line breaks) over OpenSSL's block codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

std::string base64_encode(std::string_view bytes);
// Refuses anything but padded standard Base64 of at most 4,096 characters.
std::optional<std::string> base64_decode(std::string_view text);
// The same with another bound on the text's length.
std::optional<std::string> base64_decode(std::string_view text, size_t max_chars);

}  // namespace korvane
