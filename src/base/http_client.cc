#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace korvane {

namespace {

struct Sink {
  std::string* body;
  size_t limit;
  bool over = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->limit && sink->body->size() + size * n > sink->limit) {
    sink->over = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(data, size * n);
  return size * n;
}

}  // namespace

CurlHttpClient::CurlHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle handles kept for reuse; more concurrent requests than this open their own.
constexpr size_t kIdleHandles = 4;

CurlHttpClient::~CurlHttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

HttpResponse CurlHttpClient::perform(const HttpRequest& request) {
  HttpResponse out;
  CURL* curl = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      curl = static_cast<CURL*>(idle_.back());
      idle_.pop_back();
    }
  }
  // A reset handle keeps only its connections: every option is set again below.
  if (curl) {
    curl_easy_reset(curl);
  } else {
    curl = curl_easy_init();
  }
  if (!curl) {
    out.error = "cannot create HTTP handle";
    return out;
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST" || request.method == "PUT" || !request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  // A request to this machine never goes through a proxy named in the environment: it
  // may carry a local bearer token.
  if (is_loopback_url(request.url)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  // A declared length over the limit ends the transfer before any of the body is read.
  if (request.max_body_bytes) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.max_body_bytes));
  }
  Sink sink{&out.body, request.max_body_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    out.error = "answer larger than " + std::to_string(request.max_body_bytes) + " bytes";
    out.body.clear();
  } else if (rc != CURLE_OK) {
    // curl's own text never carries the URL, so no key or token leaks through it.
    out.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  }
  curl_slist_free_all(headers);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(curl);
      curl = nullptr;
    }
  }
  if (curl) curl_easy_cleanup(curl);
  return out;
}

bool is_https_or_loopback_url(const std::string& url) {
  return url.starts_with("https://") || (url.starts_with("http://") && is_loopback_url(url));
}

bool is_loopback_url(const std::string& url) {
  CURLU* u = curl_url();
  bool result = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      std::string h = host;
      // 127.x.y.z as an address literal only: "127.0.0.1.example.com" is a name that any
      // resolver may send elsewhere.
      const bool dotted_quad =
          h.rfind("127.", 0) == 0 && std::count(h.begin(), h.end(), '.') == 3 &&
          h.find_first_not_of("0123456789.") == std::string::npos && !h.ends_with('.');
      result = h == "localhost" || h == "[::1]" || dotted_quad;
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return result;
}

}  // namespace korvane
