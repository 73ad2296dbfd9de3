// The small request and response records that route logic sees. The network layer
// (http_server.cc) converts to and from the wire; nothing else in the daemon touches it.
// Plain values; engine loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"

namespace korvane::daemon {

struct Request {
  std::string method;  // upper case as sent: "GET", "POST", "OPTIONS", ...
  std::string target;  // the raw request target
  std::string path;    // percent-decoded path, without the query
  std::string query;   // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header with this name (letter case ignored), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // The decoded value of a query parameter, or nullopt.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;

  // A JSON answer (Python's json.dumps text).
  static Response json(int status, const Json& value);
  // The daemon envelope {"success": true, "data": data} with status 200.
  static Response ok(const Json& data);
  // A refusal {"detail": message}.
  static Response detail(int status, std::string_view message);
};

// ASCII letter-case-insensitive equality (header names).
bool iequals(std::string_view a, std::string_view b);
// Percent-decoding of a URL component; "+" becomes a blank when `plus_as_space`.
std::string url_decode(std::string_view s, bool plus_as_space = false);

}  // namespace korvane::daemon
