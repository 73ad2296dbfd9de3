// Reading tool arguments as Python's dict.get would: an absent key gives the default, a
// present value is used as it is. A value of the wrong type throws Error naming the key
// (the call-tool layer answers it as a tool error). Engine-loop only; pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/enum_text.h"
#include "base/json_writer.h"

namespace korvane::tool_args {

// The argument object itself. Arguments that are not an object (a list, a text, a number,
// true, null) throw Error: a tool never reads them as the empty object.
const Json& object(const Json& arguments);

std::string text(const Json& args, const char* key, const std::string& fallback);
std::optional<std::string> optional_text(const Json& args, const char* key);
std::vector<std::string> text_list(const Json& args, const char* key,
                                   const std::vector<std::string>& fallback);
// A number kept as JSON so that an integer stays an integer in answers.
Json number(const Json& args, const char* key, const Json& fallback);
// A whole number that fits a signed 64-bit integer; a fraction, or a value outside that
// range (1e300, 2^63), throws Error naming the key.
int64_t integer(const Json& args, const char* key, int64_t fallback);

// Whether the argument is the JSON value true (absent, null, false, "true" and 1 are not).
bool flag(const Json& args, const char* key);

// Checks `args` against a tool's published input schema before any work: the arguments are
// an object, every required argument is present (a required text not blank), and every
// argument present has its schema's type, lies within its minimum and maximum and comes
// from its enumeration (for lists, each item). A null value counts as absent; arguments
// the schema does not name are left to the tool. Returns the first violation as a message
// naming the argument and the rule, or nullopt.
std::optional<std::string> schema_violation(const Json& schema, const Json& args);

// The schema check's words for a text that names no value of the closed set E, for a handler
// that is called without that check (another tool, an import): "Argument '<key>' must be one
// of: <E's texts>", or with `item` "Each item of '<key>' must be one of: ...".
template <TextEnum E>
std::string choice_error(const char* key, bool item = false) {
  return std::string(item ? "Each item of '" : "Argument '") + key +
         "' must be one of: " + enum_choices<E>();
}

// Python's max(a, b) on numbers: a unless b is strictly greater.
Json py_max(const Json& a, const Json& b);

}  // namespace korvane::tool_args
