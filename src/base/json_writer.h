// Python-compatible JSON text: what `json.dumps` writes, byte for byte.
// Stored formats (ledger hash input, embeddings, tags) and every answer's bytes depend on it.
// Pure functions; callable from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvane {

// The engine's JSON value: keeps insertion order, like a Python dict.
using Json = nlohmann::ordered_json;

struct DumpOptions {
  // Python's indent: -1 means None (one line, ", " and ": " separators); N >= 0 means
  // newlines with N spaces per level (item separator "," at line ends, ": " after keys).
  int indent = -1;
  // Python's sort_keys: object keys ordered by code point.
  bool sort_keys = false;
  // Python's ensure_ascii: non-ASCII as \uXXXX (surrogate pairs above U+FFFF).
  bool ensure_ascii = true;
  // Python's separators=(",", ":") when true (compact form).
  bool compact = false;
};

// json.dumps(value, ...). Integers stay integers, floats print as Python's float repr
// ("1.0", "0.1", "1e-05", "NaN", "Infinity"). Strings that are not valid UTF-8 are written
// with U+FFFD for each bad byte.
std::string py_dumps(const Json& value, const DumpOptions& options = {});

// Short forms used everywhere.
inline std::string py_dumps_indent2(const Json& value) { return py_dumps(value, {.indent = 2}); }
inline std::string py_dumps_sorted(const Json& value) {
  return py_dumps(value, {.sort_keys = true});
}

// Parses JSON text the way Python's json.loads does (NaN/Infinity accepted, duplicate keys
// keep the last value). Returns nullopt-like discarded value on failure.
// Throws nothing: returns false and leaves `out` untouched when the text is not JSON.
bool py_loads(std::string_view text, Json& out);

// Whether a tool's answer reports a failure: a JSON object with an "error" key or with
// "success" false. The text form parses only what may be such an object.
bool answer_reports_failure(const Json& answer);
bool answer_text_reports_failure(std::string_view text);

}  // namespace korvane
