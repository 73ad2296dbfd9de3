/*
 * Builds Settings by walking a table that pairs each member's name with a setter converting the
 * raw text; load_settings looks each name up, as KORVANE_ plus the upper-cased name, among
 * upper-cased environment names. Any malformed value throws ConfigError through bad(), which fails
 * the whole load.
 */
#include "foundation/settings.h"

#include <unistd.h>  // environ

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "base/errors.h"

namespace korvane {

namespace {

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string trim_ascii(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

[[noreturn]] void bad(const std::string& var, const std::string& value, const std::string& why) {
  throw ConfigError("Invalid value for " + var + ": '" + value + "' " + why);
}

// Accepts these words after trimming and upper-casing, so " yes " gives true and "Off" gives
// false; anything else throws.
bool to_bool(const std::string& var, const std::string& raw) {
  std::string v = upper_ascii(trim_ascii(raw));
  if (v == "TRUE" || v == "1" || v == "YES" || v == "ON" || v == "T" || v == "Y") return true;
  if (v == "FALSE" || v == "0" || v == "NO" || v == "OFF" || v == "F" || v == "N") return false;
  bad(var, raw, "is not a valid boolean (use true/false or 1/0)");
}

// Every character after one optional sign must be a digit before strtoll runs, so strtoll's own
// leniency about trailing text never applies: "12" gives 12, while "12a", "+" and "" throw.
int64_t to_int(const std::string& var, const std::string& raw) {
  std::string v = trim_ascii(raw);
  size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
  if (i >= v.size()) bad(var, raw, "is not a valid integer");
  for (size_t j = i; j < v.size(); ++j) {
    if (v[j] < '0' || v[j] > '9') bad(var, raw, "is not a valid integer");
  }
  // strtoll reports overflow only through errno, so "99999999999999999999" sets ERANGE and throws
  // instead of being clamped.
  errno = 0;
  long long x = std::strtoll(v.c_str(), nullptr, 10);
  if (errno == ERANGE) bad(var, raw, "is out of range");
  return x;
}

double to_real(const std::string& var, const std::string& raw) {
  std::string v = trim_ascii(raw);
  // strtod also reads hexadecimal forms such as 0x1p4, and any x or p letter refuses them; inf and
  // nan still pass.
  if (v.empty() || v.find_first_of("xXpP") != std::string::npos) bad(var, raw, "is not a valid number");
  char* end = nullptr;
  double x = std::strtod(v.c_str(), &end);
  // Trailing text after the number, as in "1.5kg", leaves end short of the string's end and
  // throws.
  if (end != v.c_str() + v.size()) bad(var, raw, "is not a valid number");
  return x;
}

struct Field {
  const char* name;
  std::function<void(Settings&, const std::string& var, const std::string& value)> set;
};

// #f turns the member name into the table name, so each setting's name is its member's spelling.
#define TEXT(f) Field{#f, [](Settings& s, const std::string&, const std::string& v) { s.f = v; }}
#define INT(f) Field{#f, [](Settings& s, const std::string& n, const std::string& v) { s.f = to_int(n, v); }}
#define REAL(f) Field{#f, [](Settings& s, const std::string& n, const std::string& v) { s.f = to_real(n, v); }}
#define BOOL(f) Field{#f, [](Settings& s, const std::string& n, const std::string& v) { s.f = to_bool(n, v); }}

const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      TEXT(project_cwd),
      TEXT(app_version),
      INT(working_memory_default_ttl),
      REAL(decay_threshold),
      INT(promotion_min_count),
      INT(decay_cycle_interval),
      TEXT(encryption_mode),
      TEXT(embedding_model),
      TEXT(embedding_model_path),
      BOOL(pmp_enabled),
      INT(pmp_cache_ttl),
      REAL(pmp_relevance_threshold),
      INT(pmp_prediction_depth),
      INT(pmp_max_episodic),
      BOOL(pmp_auto_prime_on_recall),
      BOOL(pmp_background_prime),
      BOOL(inheritance_enabled),
      REAL(inheritance_confidence_threshold),
      REAL(inheritance_confidence_tax),
      REAL(inheritance_recall_weight),
      INT(inheritance_max_global_results),
      BOOL(telemetry_enabled),
      BOOL(recall_index),
      INT(db_mmap_size),
      INT(db_cache_size),
      TEXT(telemetry_endpoint),
      TEXT(update_base_url),
      TEXT(update_public_key),
      TEXT(update_ca_file),
      TEXT(team_sync_url),
      TEXT(cloud_sync_url),
      TEXT(anthropic_base_url),
      TEXT(openai_base_url),
      TEXT(gemini_base_url),
      TEXT(grok_base_url),
      TEXT(deepseek_base_url),
  };
  return table;
}

#undef TEXT
#undef INT
#undef REAL
#undef BOOL

}  // namespace

// project_cwd is set before the loop, so KORVANE_PROJECT_CWD still overrides cwd. Every matching
// entry is applied in order, so when one name appears in two spellings the later one wins, and the
// setter gets the name as spelled for its error text.
Settings load_settings(const std::vector<std::pair<std::string, std::string>>& env,
                       const std::string& cwd) {
  Settings s;
  s.project_cwd = cwd;
  for (const auto& field : fields()) {
    std::string wanted = "KORVANE_" + upper_ascii(field.name);
    for (const auto& [name, value] : env) {
      if (upper_ascii(name) == wanted) field.set(s, name, value);
    }
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  // environ may be null. Entries lacking '=' are skipped, and each entry splits at its first '=',
  // so "A=b=c" gives A and "b=c".
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

}  // namespace korvane
