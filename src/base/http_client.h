// Outgoing HTTP(S) as a small interface so tests swap in a fake. The real client is
// libcurl with per-request time-outs and TLS verification on. `perform` blocks: call it on
// the worker pool (see async.h), never on the engine loop. Implementations are thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_seconds = 15.0;
  // Refuses any scheme but https (no plain-http fall-back, no redirect to one).
  bool https_only = false;
  // A PEM bundle of trusted certificate authorities instead of the system's; verification
  // stays on either way.
  std::string ca_file;
  // Stops the transfer with an error once the body passes this many bytes, or at once when
  // the answer declares a longer body (0: no limit). Every request to a service outside
  // the process sets one: an answer is never buffered beyond what its reader needs.
  size_t max_body_bytes = 0;
};

struct HttpResponse {
  long status = 0;         // 0 when no answer arrived
  std::string body;
  std::string error;       // transport failure text; empty when an answer arrived
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse perform(const HttpRequest& request) = 0;
};

// Finished requests leave their handle, and with it the open connection, for the next
// request: a backend that is called often is reached over one kept-alive connection (one
// TLS handshake) instead of a new one per call.
class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;
  HttpResponse perform(const HttpRequest& request) override;

 private:
  std::mutex mutex_;
  std::vector<void*> idle_;  // CURL easy handles, each used by one request at a time
};

// True when the URL's host is a loopback address (127.0.0.0/8, localhost, [::1]).
bool is_loopback_url(const std::string& url);

// The rule for every backend URL that may carry a token or usage data: https, or plain http
// only to this machine (a local test backend).
bool is_https_or_loopback_url(const std::string& url);

}  // namespace korvane
