// An HttpClient that records requests and answers what the test sets (one response, or a
// function of the request); optionally holds each request until the test releases it. perform() runs on the worker pool, so every
// member is guarded.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/http_client.h"

namespace korvane::testing {

class FakeHttpClient : public HttpClient {
 public:
  HttpResponse perform(const HttpRequest& request) override {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    return answer_ ? answer_(request) : response_;
  }

  // Answers each request with fn(request) from now on (perform() runs on the worker pool).
  void answer(std::function<HttpResponse(const HttpRequest&)> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(fn);
  }
  // How many requests arrived.
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }

  void set_response(HttpResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = std::move(response);
  }
  // While held, perform() blocks after recording its request.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // Blocks until at least `n` requests arrived.
  void wait_for_requests(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return requests_.size() >= n; });
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HttpRequest> requests_;
  HttpResponse response_{200, "{}", ""};
  std::function<HttpResponse(const HttpRequest&)> answer_;
  bool hold_ = false;
};

}  // namespace korvane::testing
