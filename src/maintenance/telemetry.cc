#include "maintenance/telemetry.h"

#include <algorithm>
#include <iterator>

#include "base/async.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"
#include "foundation/background_tasks.h"

namespace korvane {

namespace asio = boost::asio;

namespace {
constexpr const char* kFlushTask = "telemetry.flush";
constexpr const char* kFlushTimerTask = "telemetry.flush_timer";
}  // namespace

TelemetryCollector::TelemetryCollector(Engine& engine) : engine_(engine) {}

// Its tasks need no stop here: they belong to the engine's task list, which the engine
// cancels as it goes (no task runs meanwhile), and a cancelled flush never runs again.
TelemetryCollector::~TelemetryCollector() = default;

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
    engine_tasks(engine_).spawn(kFlushTask, [this](TaskToken) { return flush(); });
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
    const std::string& endpoint = engine_.get_settings().telemetry_endpoint;
    if (!is_https_or_loopback_url(endpoint)) {
      // Usage data never crosses the network in the clear.
      if (!warned_endpoint_) {
        warned_endpoint_ = true;
        get_logger("korvane.telemetry")
            ->warn("Telemetry off: the endpoint must use https (plain http only to this machine)");
      }
      co_return;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint + "/telemetry/events";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = py_dumps(Json{{"events", std::move(events)}});
    request.timeout_seconds = REQUEST_TIMEOUT_SECONDS;
    request.max_body_bytes = MAX_ANSWER_BYTES;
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
  // The periodic task flushes once more as it ends.
  engine_tasks(engine_).every(
      kFlushTimerTask, flush_interval_, [this] { return flush(); }, {.run_on_stop = true});
}

bool TelemetryCollector::flush_timer_running() const {
  return engine_tasks(engine_).running(kFlushTimerTask);
}

asio::awaitable<void> TelemetryCollector::stop_flush_timer() {
  co_await engine_tasks(engine_).stop(kFlushTimerTask);
  co_await flush();
}

}  // namespace korvane
