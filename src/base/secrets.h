// Credentials in text: provider API keys, access tokens, webhook secrets, JWTs, private
// key blocks, passwords in URLs and `password=` / `token:` assignments. Each is personal
// data of the one type SECRET_PII_TYPE for the airlock (admission/pii_airlock.h). A memory
// holding one is stored encrypted like any other but never leaves the machine or the
// project in the clear: cloud pushes, the global pool, team patterns, audit exports, logs
// and events carry it redacted or not at all, and recall and inspect show it masked unless
// the caller asks for it. Pure text functions; callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"

namespace korvane {

inline constexpr std::string_view SECRET_PII_TYPE = "secret";  // stored in pii_tags
inline constexpr std::string_view SECRET_REPLACEMENT = "[SECRET]";
// What a masked credential keeps of its start at most (less for a short one: never more
// than a third of it), followed by SECRET_MASK_SUFFIX.
inline constexpr size_t SECRET_SHOWN_CHARS = 10;
inline constexpr std::string_view SECRET_MASK_SUFFIX = "\u2026[secret]";

// One credential format: a name for tests and logs, the pattern, and the group that holds
// the secret itself (0: the whole match; 1: the value of a `password=` assignment).
struct SecretPattern {
  std::string_view name;
  std::string_view pattern;
  int value_group;
  bool ignore_case;
};
extern const std::array<SecretPattern, 13> SECRET_PATTERNS;

// The code-point spans [start, end) of every credential in `text`, sorted, overlaps merged.
std::vector<std::pair<long, long>> find_secrets(std::string_view text);
// Whether `text` holds a credential.
bool contains_secret(std::string_view text);
// Every credential replaced by SECRET_REPLACEMENT ("[SECRET]").
std::string strip_secrets(std::string_view text);
// Every credential replaced by its first characters (SECRET_SHOWN_CHARS, at most a third of
// it) followed by SECRET_MASK_SUFFIX: "sk_test_51…[secret]".
std::string mask_secrets(std::string_view text);
// Every text inside `value` (strings of objects and arrays, at any depth; keys are left
// alone) with its credentials replaced by "[SECRET]". For what leaves the process: events,
// cloud pushes.
void strip_secrets_in_place(Json& value);
// The same with mask_secrets: what recall and inspect show.
void mask_secrets_in_place(Json& value);
// Whether stored PII tags mark a memory as holding a credential.
bool has_secret_tag(const std::vector<std::string>& pii_tags);

}  // namespace korvane
