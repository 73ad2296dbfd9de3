// The shared HTTP server's records under the names the daemon's code uses. Any thread.
#pragma once

#include "http/http_server.h"
#include "http/http_types.h"

namespace korvane::daemon {

using http::HttpServer;
using http::iequals;
using http::Request;
using http::Response;
using http::ServerLimits;
using http::StreamChannel;
using http::StreamHandover;
using http::url_decode;

}  // namespace korvane::daemon
