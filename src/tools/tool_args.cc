/*
 * Typed readers of tool arguments and the schema check that runs before a handler. Each reader
 * passes the arguments through object(), looks the key up and returns the fallback when it is
 * absent. A value of the wrong type makes it throw Error through bad(), and integer builds on
 * number. schema_violation checks the required names first, then each present argument against its
 * property rule through value_violation, which recurses once per array item and returns the first
 * message found.
 */
#include "tools/tool_args.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.h"
#include "base/text.h"

namespace korvane::tool_args {

namespace {
[[noreturn]] void bad(const char* key, const char* wanted) {
  // For example, key "limit" and wanted "a number" give "argument 'limit' must be a number".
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
  // A present null is not a string and throws here, whereas optional_text treats null as absent.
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
  // A present empty array gives an empty vector, not the fallback; a single non-string element
  // rejects the whole list.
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
  // Booleans are refused, as are NaN and infinities.
  if (!it->is_number() || it->is_boolean()) bad(key, "a number");
  if (it->is_number_float() && !std::isfinite(it->get<double>())) bad(key, "a finite number");
  return *it;
}

int64_t integer(const Json& args, const char* key, int64_t fallback) {
  // The fallback is wrapped as an integer Json, so an absent key returns it through the integer
  // branch.
  Json n = number(args, key, fallback);
  if (n.is_number_unsigned()) {
    // For example, 9223372036854775808 (2^63) arrives as an unsigned value and is refused; 5
    // passes the check and is cast.
    if (n.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      bad(key, "an integer within the 64-bit range");
    }
    return static_cast<int64_t>(n.get<uint64_t>());
  }
  if (n.is_number_integer()) return n.get<int64_t>();
  double d = n.get<double>();
  // 2.5 is refused and 3.0 gives 3.
  if (d != std::trunc(d)) bad(key, "an integer");
  // 2^63 is exactly representable and is the first double outside the range; the cast of
  // anything at or beyond it is undefined.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    bad(key, "an integer within the 64-bit range");
  }
  return static_cast<int64_t>(d);
}

Json py_max(const Json& a, const Json& b) {
  // Both values are compared as doubles, but the returned Json keeps its own kind: py_max(1, 1.0)
  // returns the integer 1.
  return b.get<double>() > a.get<double>() ? b : a;
}

namespace {

// A schema's number as a reader writes it: 1 rather than 1.0, 0.01 as it stands.
std::string number_text(const Json& n) {
  if (n.is_number_float()) {
    const double d = n.get<double>();
    // The 1e15 bound keeps the cast within range: 1.0 prints "1", while 0.01 and 1e20 go through
    // py_dumps.
    if (d == std::floor(d) && std::abs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  }
  return py_dumps(n);
}

std::string enum_text(const Json& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    // Strings are written unquoted and other values as JSON: ["a", 1] gives "a, 1".
    out += v.is_string() ? v.get<std::string>() : py_dumps(v);
  }
  return out;
}

// The violation of the argument `name` (or, with `item`, of one item of it) against its
// property schema, or nullopt.
std::optional<std::string> value_violation(const std::string& name, bool item, const Json& rule,
                                           const Json& value) {
  const std::string what = (item ? "Each item of '" : "Argument '") + name + "'";
  // A rule without a type skips the type checks, but its range, enum and items rules still apply.
  const std::string type = rule.value("type", "");
  if (type == "string" && !value.is_string()) return what + " must be a string";
  if (type == "boolean" && !value.is_boolean()) return what + " must be true or false";
  if (type == "object" && !value.is_object()) return what + " must be an object";
  if (type == "array" && !value.is_array()) return what + " must be a list";
  if (type == "number" && !value.is_number()) return what + " must be a number";
  if (type == "integer") {
    // 3.0 counts as whole and 3.5 does not.
    const bool whole = value.is_number_integer() ||
                       (value.is_number_float() && std::isfinite(value.get<double>()) &&
                        value.get<double>() == std::floor(value.get<double>()));
    if (!whole) return what + " must be a whole number";
  }
  if (value.is_number()) {
    const double v = value.get<double>();
    auto min = rule.find("minimum");
    auto max = rule.find("maximum");
    const bool low = min != rule.end() && min->is_number() && v < min->get<double>();
    const bool high = max != rule.end() && max->is_number() && v > max->get<double>();
    if (low || high || !std::isfinite(v)) {
      // With both bounds present, the message names the whole range even when one side failed. For
      // example, minimum 1, maximum 100 and value 0 give "must be between 1 and 100".
      if (min != rule.end() && max != rule.end()) {
        return what + " must be between " + number_text(*min) + " and " + number_text(*max);
      }
      if (low) return what + " must be at least " + number_text(*min);
      if (high) return what + " must be at most " + number_text(*max);
      return what + " must be a finite number";
    }
  }
  auto allowed = rule.find("enum");
  // Membership uses Json equality, so the value must equal an element exactly in kind and content.
  if (allowed != rule.end() && allowed->is_array() &&
      std::find(allowed->begin(), allowed->end(), value) == allowed->end()) {
    return what + " must be one of: " + enum_text(*allowed);
  }
  if (value.is_array()) {
    auto items = rule.find("items");
    if (items != rule.end() && items->is_object()) {
      for (const auto& element : value) {
        // Items are checked with the "Each item" wording, and the first failing element decides
        // the message.
        if (auto v = value_violation(name, true, *items, element)) return v;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> schema_violation(const Json& schema, const Json& args) {
  if (!args.is_object()) return std::string("Arguments must be an object");
  const Json empty = Json::object();
  auto props_it = schema.find("properties");
  const Json& props = props_it != schema.end() && props_it->is_object() ? *props_it : empty;
  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const auto& name_json : *required) {
      // Entries of required that are not strings are ignored.
      if (!name_json.is_string()) continue;
      const std::string name = name_json.get<std::string>();
      auto it = args.find(name);
      if (it == args.end() || it->is_null()) return "Missing required argument '" + name + "'";
      // A required text of white space only, such as "  ", counts as empty.
      if (it->is_string() && py_strip(it->get<std::string>()).empty()) {
        return "Argument '" + name + "' must not be empty";
      }
    }
  }
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it->is_null()) continue;
    auto rule = props.find(it.key());
    // Names absent from properties, or whose rule is not an object, are not checked here.
    if (rule == props.end() || !rule->is_object()) continue;
    if (auto v = value_violation(it.key(), false, *rule, *it)) return v;
  }
  return std::nullopt;
}

bool flag(const Json& args, const char* key) {
  // Unlike the other readers, arguments that are not an object give false rather than throwing.
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace korvane::tool_args
