/*
 * Provides the helpers that route code uses on requests and answers: header lookup that ignores
 * letter case, percent-decoding, query-parameter lookup and builders for JSON answers. Header
 * lookups on both records go through iequals. query_param splits the query and decodes each key
 * and value with url_decode. ok and detail build JSON objects and pass them to json, which
 * serializes them with py_dumps.
 */
#include "http/http_types.h"

namespace korvane::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Adding 32 lowers only ASCII capitals; every other byte, non-ASCII included, must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two hex digits after '%': "%2Fx" gives "/x", while "%zz" or a trailing "%4"
    // is copied byte by byte as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view q = query;
  // Keys are decoded before the comparison, so "a%62=1" matches "ab". The first matching pair
  // wins, and a bare key without '=' yields an empty string.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key = url_decode(part.substr(0, eq), true);
    if (key == name) {
      return eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1), true);
    }
  }
  return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
  // A header whose name matches, ignoring case, keeps its stored spelling and takes the new value;
  // otherwise the pair is appended.
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::json(int status, const Json& value) {
  Response r;
  r.status = status;
  r.body = py_dumps(value);
  return r;
}

Response Response::ok(const Json& data) {
  Json env = Json::object();
  env["success"] = true;
  env["data"] = data;
  return json(200, env);
}

Response Response::handover(StreamHandover handover) {
  Response r;
  r.stream = std::make_shared<StreamHandover>(std::move(handover));
  return r;
}

bool Request::parse_body(Json& out) const {
  // A discarded parse stays in place, so every call returns false. A good one is moved out and
  // reset, so later calls parse the text again.
  if (parsed_body) {
    if (parsed_body->is_discarded()) return false;  // the parse off the loop failed
    out = std::move(*parsed_body);
    parsed_body.reset();
    return true;
  }
  return py_loads(body, out);
}

Response Response::detail(int status, std::string_view message) {
  Json j = Json::object();
  j["detail"] = std::string(message);
  return json(status, j);
}

}  // namespace korvane::http
