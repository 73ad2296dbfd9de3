#include "maintenance/telemetry.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>

#include "base/async.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"

namespace korvane {

namespace asio = boost::asio;

struct TelemetryCollector::Periodic {
  explicit Periodic(asio::any_io_executor ex) : timer(ex), done(ex) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  asio::steady_timer done;  // cancelled when the task has ended
  bool stopping = false;
  bool finished = false;
};

TelemetryCollector::TelemetryCollector(Engine& engine)
    : engine_(engine), self_(std::make_shared<TelemetryCollector*>(this)) {}

TelemetryCollector::~TelemetryCollector() {
  *self_ = nullptr;
  if (periodic_) {
    periodic_->stopping = true;
    periodic_->timer.cancel();
  }
}

bool TelemetryCollector::enabled() const { return engine_.get_settings().telemetry_enabled; }

void TelemetryCollector::track(const std::string& event_type, const std::string& category,
                               Json properties) {
  if (!enabled()) return;
  if (!properties.is_object()) properties = Json::object();
  buffer_.push_back(Json{
      {"event_type", cp_cut(event_type, 50)},
      {"event_category", cp_cut(category, 20)},
      {"properties", std::move(properties)},
      {"platform", platform_},
      {"extension_version", engine_.get_settings().app_version},
      {"timestamp", iso_format(DateTime::from_system(engine_.clock().wall_now()))},
  });
  if (buffer_.size() >= MAX_BUFFER_SIZE) {
    // Not awaited: the caller's path never waits for the network.
    asio::co_spawn(
        engine_.loop(),
        [self = self_]() -> asio::awaitable<void> {
          if (*self) co_await (*self)->flush();
        },
        asio::detached);
  }
}

asio::awaitable<void> TelemetryCollector::flush() {
  if (buffer_.empty()) co_return;
  // Taking the batch is one step with no suspension, so concurrent flushes never share events.
  size_t count = std::min(buffer_.size(), MAX_BUFFER_SIZE);
  Json events = Json::array();
  for (size_t i = 0; i < count; ++i) events.push_back(std::move(buffer_[i]));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
  if (!enabled()) co_return;

  try {
    HttpClient* http = engine_.find_service<HttpClient>();
    if (!http) co_return;
    HttpRequest request;
    request.method = "POST";
    request.url = engine_.get_settings().telemetry_endpoint + "/telemetry/events";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = py_dumps(Json{{"events", std::move(events)}});
    request.timeout_seconds = REQUEST_TIMEOUT_SECONDS;
    // The request stays in this frame while the pool works on it; the lambda only points at it.
    HttpResponse response =
        co_await run_on_pool(engine_.pool(), [http, &request] { return http->perform(request); });
    // A batch that never reached the backend is dropped without a word; the answer's
    // status is not examined.
    if (!response.error.empty()) co_return;
    get_logger("korvane.telemetry")->debug("Telemetry flushed: {} events", count);
  } catch (...) {
  }
}

void TelemetryCollector::start_flush_timer() {
  if (periodic_ && !periodic_->finished) return;
  periodic_ = std::make_shared<Periodic>(engine_.loop());
  asio::co_spawn(engine_.loop(), run_periodic(periodic_), asio::detached);
}

asio::awaitable<void> TelemetryCollector::run_periodic(std::shared_ptr<Periodic> state) {
  std::shared_ptr<TelemetryCollector*> self = self_;
  while (!state->stopping) {
    state->timer.expires_after(flush_interval_);
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!*self) co_return;
    if (state->stopping) break;
    co_await flush();
  }
  if (*self) co_await flush();
  state->finished = true;
  state->done.cancel();
}

asio::awaitable<void> TelemetryCollector::stop_flush_timer() {
  std::shared_ptr<Periodic> state = periodic_;
  if (state) {
    state->stopping = true;
    state->timer.cancel();
    if (!state->finished) {
      boost::system::error_code ec;
      co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (periodic_ == state) periodic_.reset();
  }
  co_await flush();
}

}  // namespace korvane
