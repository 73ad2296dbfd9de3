/*
 * Builds the HTTP requests for the five depth-decision providers and turns their answers into a
 * DepthDecision, all driven by one table of provider specs. get_configured_provider picks the
 * first provider whose key variable is set, provider_key reads that key, and
 * build_provider_request assembles the provider-specific URL, headers and JSON body. The
 * HttpResponse to such a request goes to parse_provider_response, which checks it step by step and
 * reports the first failure as text. scrub_key removes a key, raw and percent-encoded, from any
 * text before it is shown.
 */
#include "admission/provider_wire.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/pyfmt.h"
#include "base/text.h"
#include "foundation/settings.h"

namespace korvane::admission {

namespace {

// The fixed per-call cost becomes the decision's cost_estimate. base_url points at the Settings
// member holding that provider's endpoint.
struct ProviderSpec {
  std::string_view name;
  std::string_view model;
  std::string_view path;
  double cost;
  bool json_response_format;  // response_format {"type": "json_object"}
  std::string Settings::*base_url;
};

// Table order matters only for lookup by name; the priority between configured keys is set in
// get_configured_provider.
constexpr std::array<ProviderSpec, 5> kProviders = {{
    {"claude", "claude-haiku-4-5-20251001", "/v1/messages", 0.0003, false,
     &Settings::anthropic_base_url},
    {"openai", "gpt-4o-mini", "/v1/chat/completions", 0.0002, true, &Settings::openai_base_url},
    {"gemini", "gemini-2.0-flash", "/v1beta/models/gemini-2.0-flash:generateContent", 0.0001, false,
     &Settings::gemini_base_url},
    {"grok", "grok-3-mini-fast", "/v1/chat/completions", 0.0002, false, &Settings::grok_base_url},
    {"deepseek", "deepseek-chat", "/chat/completions", 0.0001, true, &Settings::deepseek_base_url},
}};

const ProviderSpec* find_provider(std::string_view name) {
  for (const auto& p : kProviders)
    if (p.name == name) return &p;
  return nullptr;
}

// A variable that is set but empty counts as unset. The names are tried in order, so
// GOOGLE_API_KEY wins over GEMINI_API_KEY when both hold values.
std::string first_non_empty(const Environment& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = env.get(name);
    if (v && !v->empty()) return *v;
  }
  return "";
}

// Keeps only unreserved characters and writes every other byte as upper-case %XX, e.g. a space
// becomes "%20" and "/" becomes "%2F".
std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Replaces every occurrence of `secret` in `text`.
void scrub(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  // Searching resumes just past the three-character "***" just written, so the replacement itself
  // is never scanned again.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
}

// The answer text at the provider's path, or nullptr when the body has another shape.
const Json* answer_text(std::string_view provider, const Json& body) {
  auto at = [](const Json* v, const char* key) -> const Json* {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
  };
  auto first = [](const Json* v) -> const Json* {
    if (!v || !v->is_array() || v->empty()) return nullptr;
    return &(*v)[0];
  };
  const Json* text = nullptr;
  if (provider == "claude") {
    text = at(first(at(&body, "content")), "text");
  } else if (provider == "gemini") {
    text = at(first(at(at(first(at(&body, "candidates")), "content"), "parts")), "text");
  } else {
    text = at(at(first(at(&body, "choices")), "message"), "content");
  }
  return text && text->is_string() ? text : nullptr;
}

// Thrown only by the converters below and caught in parse_provider_response, where its message
// becomes the error text.
struct ConversionError : std::exception {
  explicit ConversionError(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// float(value): a number or a numeric text; anything else, or a non-finite result, fails.
double to_importance(const Json& v) {
  double d = std::nan("");
  if (v.is_number() && !v.is_boolean()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    // A text is stripped first, so " 0.7 " gives 0.7. Text that parses to an infinity or NaN is
    // then rejected by the finite check.
    d = py_parse_float(py_strip(v.get<std::string>()));
  } else {
    throw ConversionError("'importance' is not a number");
  }
  if (!std::isfinite(d)) throw ConversionError("'importance' is not a finite number");
  return d;
}

// int(value): a whole number, a finite real (truncated) or a text of digits.
int64_t to_days(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound keeps the truncated value within int64_t. Example: 30.7 gives 30 and -2.5 gives
    // -2.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(std::trunc(d));
  } else if (v.is_string()) {
    std::string s = py_strip(v.get<std::string>());
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // At most 18 digits after an optional sign, so strtoll cannot overflow. "+45" gives 45; "",
    // "-" and "1e3" fail.
    bool digits = i < s.size() && s.size() - i <= 18;
    for (size_t j = i; digits && j < s.size(); ++j) digits = s[j] >= '0' && s[j] <= '9';
    if (digits) return std::strtoll(s.c_str(), nullptr, 10);
  }
  throw ConversionError("'retention_days' is not an integer");
}

std::string to_text(const Json& v, const char* name) {
  if (!v.is_string()) throw ConversionError(std::string("'") + name + "' is not a text");
  return v.get<std::string>();
}

DepthDecision decision_from_answer(const Json& answer, const ProviderSpec& spec) {
  DepthDecision d;
  auto find = [&](const char* key) -> const Json* {
    auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
  };
  // Keys that are absent leave the DepthDecision defaults in place; a key present with the wrong
  // type fails the whole answer.
  if (const Json* v = find("importance")) d.importance = to_importance(*v);
  if (const Json* v = find("detail_level")) d.detail_level = to_text(*v, "detail_level");
  if (const Json* v = find("category")) d.category = to_text(*v, "category");
  if (const Json* v = find("retention_days")) d.retention_days = to_days(*v);
  // A null summary or key_points is treated as absent, unlike the other keys, where null fails
  // conversion.
  if (const Json* v = find("summary"); v && !v->is_null()) d.summary = to_text(*v, "summary");
  if (const Json* v = find("key_points"); v && !v->is_null()) {
    if (!v->is_array()) throw ConversionError("'key_points' is not a list");
    std::vector<std::string> points;
    for (const Json& p : *v) {
      if (!p.is_string()) throw ConversionError("'key_points' holds a non-text item");
      points.push_back(p.get<std::string>());
    }
    d.key_points = std::move(points);
  }
  if (const Json* v = find("reasoning")) {
    d.reasoning = to_text(*v, "reasoning");
  } else {
    d.reasoning = std::string(spec.name) + " decision";
  }
  // Provider and cost always come from the spec, never from the answer.
  d.provider = std::string(spec.name);
  d.cost_estimate = spec.cost;
  return d;
}

}  // namespace

bool is_known_provider(std::string_view name) { return find_provider(name) != nullptr; }

std::string provider_key(const Environment& env, std::string_view provider) {
  if (provider == "claude") return first_non_empty(env, {"ANTHROPIC_API_KEY"});
  if (provider == "openai") return first_non_empty(env, {"OPENAI_API_KEY"});
  if (provider == "gemini") return first_non_empty(env, {"GOOGLE_API_KEY", "GEMINI_API_KEY"});
  if (provider == "grok") return first_non_empty(env, {"GROK_API_KEY", "XAI_API_KEY"});
  if (provider == "deepseek") return first_non_empty(env, {"DEEPSEEK_API_KEY"});
  return "";
}

std::string scrub_key(std::string text, const std::string& key) {
  scrub(text, key);
  // The gemini request carries the key percent-encoded in its URL, so both forms are removed.
  scrub(text, percent_encode(key));
  return text;
}

// The first set key wins in this order: claude, openai, gemini, grok, deepseek. With none set, the
// local heuristic is chosen.
std::string get_configured_provider(const Environment& env) {
  if (!first_non_empty(env, {"ANTHROPIC_API_KEY"}).empty()) return "claude";
  if (!first_non_empty(env, {"OPENAI_API_KEY"}).empty()) return "openai";
  if (!first_non_empty(env, {"GOOGLE_API_KEY", "GEMINI_API_KEY"}).empty()) return "gemini";
  if (!first_non_empty(env, {"GROK_API_KEY", "XAI_API_KEY"}).empty()) return "grok";
  if (!first_non_empty(env, {"DEEPSEEK_API_KEY"}).empty()) return "deepseek";
  return std::string(kProviderLocal);
}

std::optional<HttpRequest> build_provider_request(const Settings& settings,
                                                  std::string_view provider, const std::string& key,
                                                  const std::string& prompt) {
  const ProviderSpec* spec = find_provider(provider);
  if (!spec) return std::nullopt;
  // Trailing slashes are trimmed next so that a base ending in "/" joins the path, which starts
  // with "/", with a single slash.
  std::string base = settings.*(spec->base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();

  HttpRequest req;
  req.method = "POST";
  req.timeout_seconds = kProviderTimeoutSeconds;
  req.max_body_bytes = kProviderAnswerBytes;
  req.url = base + std::string(spec->path);
  Json body = Json::object();
  if (provider == "gemini") {
    // The gemini request authenticates through the query string, which is why the key must be
    // encoded.
    req.url += "?key=" + percent_encode(key);
    req.headers = {{"Content-Type", "application/json"}};
    body["contents"] = Json::array({Json{{"parts", Json::array({Json{{"text", prompt}}})}}});
    Json config = Json::object();
    // Gemini asks for JSON through responseMimeType. The other providers rely on the prompt, plus
    // response_format where the spec enables it.
    config["maxOutputTokens"] = 300;
    config["responseMimeType"] = "application/json";
    body["generationConfig"] = std::move(config);
  } else {
    if (provider == "claude") {
      req.headers = {{"x-api-key", key},
                     {"anthropic-version", "2023-06-01"},
                     {"content-type", "application/json"}};
    } else {
      req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    }
    body["model"] = spec->model;
    body["max_tokens"] = 300;
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = prompt;
    body["messages"] = Json::array({std::move(message)});
    if (spec->json_response_format) body["response_format"] = Json{{"type", "json_object"}};
  }
  // The body text depends on py_dumps; the request holds it already serialised.
  req.body = py_dumps(body);
  return req;
}

std::optional<DepthDecision> parse_provider_response(std::string_view provider,
                                                     const HttpResponse& response,
                                                     std::string& error) {
  const ProviderSpec* spec = find_provider(provider);
  if (!spec) {
    error = "unknown provider";
    return std::nullopt;
  }
  // The checks run in order and stop at the first failure. Only that failure's message is written
  // to error; error is left unchanged on success.
  if (!response.error.empty()) {
    error = "request failed: " + response.error;
    return std::nullopt;
  }
  // For example, 204 passes and 429 gives the error "HTTP status 429".
  if (response.status < 200 || response.status >= 300) {
    error = "HTTP status " + std::to_string(response.status);
    return std::nullopt;
  }
  Json body;
  if (!py_loads(response.body, body)) {
    error = "response body is not JSON";
    return std::nullopt;
  }
  const Json* text = answer_text(provider, body);
  if (!text) {
    error = "response has no answer text";
    return std::nullopt;
  }
  Json answer;
  // The answer text is itself JSON inside the JSON body, so it is parsed a second time and must be
  // an object.
  if (!py_loads(text->get<std::string>(), answer) || !answer.is_object()) {
    error = "answer is not a JSON object";
    return std::nullopt;
  }
  try {
    return decision_from_answer(answer, *spec);
  } catch (const ConversionError& e) {
    error = e.message;
    return std::nullopt;
  }
}

}  // namespace korvane::admission
