// The admission patterns over user text, as every stored memory is screened: the
// personal-data airlock (detection and stripping), the sensitivity keywords and the
// triviality patterns. The fuzzer's per-input time limit catches runaway matching.
#include <cstdint>
#include <string>
#include <string_view>

#include "admission/pii_airlock.h"
#include "admission/triviality_classifier.h"
#include "base/text.h"
#include "fuzz_support.h"

using korvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace adm = korvane::admission;
  adm::PIIDetectionResult pii = adm::detect_pii(text);
  long length = static_cast<long>(korvane::cp_len(text));
  for (const auto& m : pii.details) {
    check(0 <= m.start && m.start <= m.end && m.end <= length, "airlock match inside the text");
  }
  check(pii.pii_found == (pii.pii_count > 0), "airlock count agrees with its flag");
  std::string stripped = adm::strip_pii(text);
  // Without personal data nothing is replaced (the text may only have its UTF-8 repaired).
  if (!pii.pii_found) check(korvane::cp_len(stripped) == korvane::cp_len(text), "nothing stripped");
  std::string category = adm::classify_content(text);
  double importance = adm::assess_importance(text, category, pii.pii_found);
  check(importance >= 0.5 && importance <= 1.0, "importance within its range");
  adm::ClassificationResult trivial = adm::classify(text);
  check(trivial.importance_hint >= 0.0 && trivial.importance_hint <= 1.0, "importance hint range");
  (void)trivial.to_json().dump();
  return 0;
}
