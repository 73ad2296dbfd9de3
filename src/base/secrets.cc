#include "base/secrets.h"

#include <algorithm>

#include "base/regex.h"
#include "base/text.h"

namespace korvane {

// A value that is already redacted ("[SECRET]") or masked ("sk_test_51…[secret]") is not a
// credential again.
#define KORVANE_NOT_REDACTED R"((?!\[SECRET\])(?![^\s"',;@]*…\[secret\]))"

const std::array<SecretPattern, 13> SECRET_PATTERNS = {{
    // Payment-provider keys and webhook secrets.
    {"provider_key", R"(\b(?:sk|pk|rk)_(?:live|test)_[A-Za-z0-9]{10,})", 0, false},
    {"webhook_secret", R"(\bwhsec_[A-Za-z0-9+/=_-]{16,})", 0, false},
    // Model-provider keys (sk-..., sk-proj-..., sk-ant-...).
    {"model_api_key", R"(\bsk-[A-Za-z0-9_-]{20,})", 0, false},
    {"github_token", R"(\bgh[pousr]_[A-Za-z0-9]{30,})", 0, false},
    {"github_pat", R"(\bgithub_pat_[A-Za-z0-9_]{20,})", 0, false},
    {"aws_access_key", R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)", 0, false},
    {"google_api_key", R"(\bAIza[0-9A-Za-z_-]{35})", 0, false},
    {"slack_token", R"(\bxox[abposr]-[A-Za-z0-9-]{10,})", 0, false},
    {"jwt", R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", 0, false},
    // A private key block, to its end line or, cut off, to the end of the text.
    {"private_key",
     R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----[\s\S]*?(?:-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----|\Z))",
     0, false},
    // Credentials in URLs: scheme://user:password@host.
    {"url_password", R"(\b[a-z][a-z0-9+.-]*://[^\s/:@]+:)" KORVANE_NOT_REDACTED R"(([^\s/@]{3,})@)",
     1, true},
    // Assignments: password=..., token: "...", api_key = '...'.
    {"assignment",
     R"(\b(?:password|passwd|pwd|passphrase|secret|client_secret|token|access_token|auth_token|)"
     R"(refresh_token|api[_-]?key|access[_-]?key|secret[_-]?key|private[_-]?key)\s*=\s*["']?)" KORVANE_NOT_REDACTED
     R"(([^\s"',;]{4,}))",
     1, true},
    // The same with a colon, where the value looks like a credential (a digit or symbol in
    // it), so "password: see the vault" stays prose.
    {"colon_assignment",
     R"(\b(?:password|passwd|pwd|passphrase|client_secret|token|access_token|auth_token|)"
     R"(api[_-]?key|secret[_-]?key)\s*:\s*["']?)" KORVANE_NOT_REDACTED
     R"(((?=[^\s"',;]*[0-9_+/!@#$%^&*-])[^\s"',;]{6,}))",
     1, true},
}};

#undef KORVANE_NOT_REDACTED

namespace {

const std::vector<Regex>& compiled_secret_patterns() {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    out.reserve(SECRET_PATTERNS.size());
    for (const auto& p : SECRET_PATTERNS) {
      out.emplace_back(p.pattern, p.ignore_case ? Regex::kIgnoreCase : Regex::kNone);
    }
    return out;
  }();
  return compiled;
}

std::vector<std::pair<long, long>> secret_spans(const RegexSubject& subject) {
  std::vector<std::pair<long, long>> spans;
  const auto& compiled = compiled_secret_patterns();
  for (size_t i = 0; i < SECRET_PATTERNS.size(); ++i) {
    const int g = SECRET_PATTERNS[i].value_group;
    for (const auto& m : compiled[i].finditer(subject)) {
      if (m.start(g) >= 0 && m.end(g) > m.start(g)) spans.emplace_back(m.start(g), m.end(g));
    }
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<long, long>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// Byte offset of every code point of valid UTF-8 text, plus its end.
std::vector<size_t> code_point_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(text.size());
  return offsets;
}

// The text with each credential span replaced by `replace(secret)`.
template <class Replace>
std::string replace_secrets(std::string_view text, Replace replace) {
  const RegexSubject subject(text);
  const auto spans = secret_spans(subject);
  const std::string_view valid = subject.text();
  if (spans.empty()) return std::string(valid);
  const auto offsets = code_point_offsets(valid);
  std::string out;
  size_t at = 0;
  for (const auto& [start, end] : spans) {
    const size_t from = offsets[static_cast<size_t>(start)];
    const size_t to = offsets[static_cast<size_t>(end)];
    out.append(valid.substr(at, from - at));
    out += replace(valid.substr(from, to - from), static_cast<size_t>(end - start));
    at = to;
  }
  out.append(valid.substr(at));
  return out;
}

}  // namespace

std::vector<std::pair<long, long>> find_secrets(std::string_view text) {
  return secret_spans(RegexSubject(text));
}

bool contains_secret(std::string_view text) {
  const RegexSubject subject(text);
  for (const auto& re : compiled_secret_patterns()) {
    if (re.matches_anywhere(subject)) return true;
  }
  return false;
}

std::string strip_secrets(std::string_view text) {
  return replace_secrets(text,
                         [](std::string_view, size_t) { return std::string(SECRET_REPLACEMENT); });
}

std::string mask_secrets(std::string_view text) {
  return replace_secrets(text, [](std::string_view secret, size_t length) {
    const size_t shown = std::min(SECRET_SHOWN_CHARS, length / 3);
    return cp_cut(secret, shown) + std::string(SECRET_MASK_SUFFIX);
  });
}

void strip_secrets_in_place(Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (contains_secret(text)) value = strip_secrets(text);
  } else if (value.is_structured()) {
    for (auto& item : value) strip_secrets_in_place(item);
  }
}

void mask_secrets_in_place(Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (contains_secret(text)) value = mask_secrets(text);
  } else if (value.is_structured()) {
    for (auto& item : value) mask_secrets_in_place(item);
  }
}

bool has_secret_tag(const std::vector<std::string>& pii_tags) {
  return std::find(pii_tags.begin(), pii_tags.end(), SECRET_PII_TYPE) != pii_tags.end();
}

}  // namespace korvane
