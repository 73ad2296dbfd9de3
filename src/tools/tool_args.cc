#include "tools/tool_args.h"

#include <cmath>
#include <limits>

#include "base/errors.h"

namespace korvane::tool_args {

namespace {
[[noreturn]] void bad(const char* key, const char* wanted) {
  throw Error(std::string("argument '") + key + "' must be " + wanted);
}
}  // namespace

const Json& object(const Json& arguments) {
  if (!arguments.is_object()) throw Error("arguments must be an object");
  return arguments;
}

std::string text(const Json& args, const char* key, const std::string& fallback) {
  const Json& a = object(args);
  auto it = a.find(key);
  if (it == a.end()) return fallback;
  if (!it->is_string()) bad(key, "a string");
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const Json& args, const char* key) {
  const Json& a = object(args);
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) bad(key, "a string");
  return it->get<std::string>();
}

std::vector<std::string> text_list(const Json& args, const char* key,
                                   const std::vector<std::string>& fallback) {
  const Json& a = object(args);
  auto it = a.find(key);
  if (it == a.end()) return fallback;
  if (!it->is_array()) bad(key, "a list of strings");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) bad(key, "a list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

Json number(const Json& args, const char* key, const Json& fallback) {
  const Json& a = object(args);
  auto it = a.find(key);
  if (it == a.end()) return fallback;
  if (!it->is_number() || it->is_boolean()) bad(key, "a number");
  if (it->is_number_float() && !std::isfinite(it->get<double>())) bad(key, "a finite number");
  return *it;
}

int64_t integer(const Json& args, const char* key, int64_t fallback) {
  Json n = number(args, key, fallback);
  if (n.is_number_unsigned()) {
    if (n.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      bad(key, "an integer within the 64-bit range");
    }
    return static_cast<int64_t>(n.get<uint64_t>());
  }
  if (n.is_number_integer()) return n.get<int64_t>();
  double d = n.get<double>();
  if (d != std::trunc(d)) bad(key, "an integer");
  // 2^63 is exactly representable and is the first double outside the range; the cast of
  // anything at or beyond it is undefined.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    bad(key, "an integer within the 64-bit range");
  }
  return static_cast<int64_t>(d);
}

Json py_max(const Json& a, const Json& b) {
  return b.get<double>() > a.get<double>() ? b : a;
}

}  // namespace korvane::tool_args
