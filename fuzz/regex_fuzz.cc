// The regular-expression layer itself: the input is a flags byte, a Python-syntax pattern,
// a line feed and a subject of at most 16 bytes (a runaway pattern costs PCRE2's match
// limit per start position). The pattern translation must not crash, and the
// matching operations must agree with each other. (The engine's own patterns over user
// text are the admission_text target.)
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/regex.h"
#include "base/text.h"
#include "fuzz_support.h"

namespace {

using korvane::Regex;
using korvane::fuzz::check;

void pattern(std::string_view input) {
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos || input.size() - nl - 1 > 16) return;
  unsigned flags = nl > 0 ? static_cast<unsigned char>(input[0]) & 15u : 0;
  std::string_view pat = input.substr(nl > 0 ? 1 : 0, nl > 0 ? nl - 1 : 0);
  std::string_view subject = input.substr(nl + 1);
  std::optional<Regex> re;
  try {
    re.emplace(pat, flags);
  } catch (const std::invalid_argument&) {
    return;
  }
  long length = static_cast<long>(korvane::cp_len(subject));
  auto found = re->search(subject);
  auto all = re->finditer(subject);
  check(found.has_value() == !all.empty(), "search and finditer agree");
  long last = 0;
  for (const auto& m : all) {
    check(m.start() >= last && m.start() <= m.end() && m.end() <= length,
          "finditer matches ordered and inside the text");
    check(static_cast<int>(m.groups.size()) == re->group_count() + 1, "one slot per group");
    last = m.end();
  }
  if (found) check(found->start() == all.front().start(), "search finds the first match");
  if (auto whole = re->fullmatch(subject)) check(whole->end() == length, "fullmatch spans the text");
  if (auto anchored = re->match(subject)) check(anchored->start() == 0, "match starts at 0");
  (void)re->sub("<\\g<0>>", subject);
  (void)re->split(subject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pattern(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
