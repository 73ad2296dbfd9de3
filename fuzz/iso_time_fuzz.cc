// The ISO 8601 time parser: what it accepts is written back by isoformat and reads back to
// the same instant with the same zone; the other text forms and conversions run without
// undefined behaviour.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/pytime.h"
#include "fuzz_support.h"

using korvane::DateTime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<DateTime> t = korvane::parse_iso(text);
  if (!t) return 0;
  std::string iso = korvane::iso_format(*t);
  std::optional<DateTime> again = korvane::parse_iso(iso);
  korvane::fuzz::check(again.has_value(), "isoformat output parses", iso);
  korvane::fuzz::check(*again == *t, "isoformat round trip keeps the time", iso);
  std::string str = korvane::py_str(*t);
  std::optional<DateTime> from_str = korvane::parse_iso(str);
  korvane::fuzz::check(from_str && *from_str == *t, "str() form round trip", str);
  (void)korvane::sqlite_now_format(*t);
  (void)t->timestamp();
  return 0;
}
