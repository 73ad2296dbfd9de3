// The regular-expression layer. Even first byte: the rest is user text screened by the
// admission patterns (personal-data airlock, sensitivity keywords, triviality patterns), as
// every stored memory is; the fuzzer's per-input time limit catches runaway matching.
// Odd first byte: the rest is a Python-syntax pattern, a line feed and a short subject;
// the pattern translation and the matching operations must agree with each other.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "admission/pii_airlock.h"
#include "admission/triviality_classifier.h"
#include "base/regex.h"
#include "base/text.h"
#include "fuzz_support.h"

namespace {

using korvane::Regex;
using korvane::fuzz::check;

void screen(std::string_view text) {
  namespace adm = korvane::admission;
  adm::PIIDetectionResult pii = adm::detect_pii(text);
  long length = static_cast<long>(korvane::cp_len(text));
  for (const auto& m : pii.details) {
    check(0 <= m.start && m.start <= m.end && m.end <= length, "airlock match inside the text");
  }
  check(pii.pii_found == (pii.pii_count > 0), "airlock count agrees with its flag");
  std::string stripped = adm::strip_pii(text);
  // Stripping is idempotent only in the absence of personal data; without any, it keeps
  // the text (up to repaired UTF-8).
  if (!pii.pii_found) check(korvane::cp_len(stripped) == korvane::cp_len(text), "nothing stripped");
  std::string category = adm::classify_content(text);
  double importance = adm::assess_importance(text, category, pii.pii_found);
  check(importance >= 0.5 && importance <= 1.0, "importance within its range");
  adm::ClassificationResult trivial = adm::classify(text);
  check(trivial.importance_hint >= 0.0 && trivial.importance_hint <= 1.0, "importance hint range");
  (void)trivial.to_json().dump();
}

void pattern(std::string_view input) {
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos || input.size() - nl - 1 > 48) return;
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
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    screen(rest);
  } else {
    pattern(rest);
  }
  return 0;
}
