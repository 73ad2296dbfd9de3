// The Python-compatible JSON reader and writer: whatever reads as JSON is written in every
// form the engine uses, and each written text reads back to the same value (compared by
// writing it again, so NaN compares equal to itself).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "fuzz_support.h"

using korvane::DumpOptions;
using korvane::Json;
using korvane::py_dumps;
using korvane::py_loads;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  if (!py_loads(text, value)) return 0;
  const DumpOptions forms[] = {
      {},
      {.indent = 2},
      {.sort_keys = true},
      {.ensure_ascii = false},
      {.compact = true},
      {.indent = 0, .sort_keys = true, .ensure_ascii = false},
  };
  for (const DumpOptions& form : forms) {
    std::string written = py_dumps(value, form);
    Json again;
    korvane::fuzz::check(py_loads(written, again), "written JSON reads back", written);
    std::string rewritten = py_dumps(again, form);
    korvane::fuzz::check(rewritten == written, "JSON round trip is stable",
                         written + "\n  became\n  " + rewritten);
  }
  return 0;
}
