/*
 * Tests TelemetryCollector: the shape of each buffered event and request, the background flush
 * started once fifty events are buffered, how batches split, which endpoints may receive data,
 * quiet dropping on failure or with no HTTP client, the periodic flush task, and the disabled
 * mode. The fixture installs a FakeHttpClient as the engine's HttpClient service and keeps a raw
 * pointer to inspect recorded requests. Background flushes run on the engine's io loop, so tests
 * either run one flush with run_sync or drive the loop until a condition holds or all work has
 * ended.
 */
#include "maintenance/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "support/fake_clock.h"
#include "support/fake_http_client.h"
#include "support/run_sync.h"
#include "support/run_until.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::FakeClock;
using testing::FakeHttpClient;
using testing::run_sync;
using testing::TestEngine;

// A loopback endpoint is used because plain http is only accepted for this machine; app_version
// shows up in events as extension_version.
Settings telemetry_settings(bool enabled) {
  Settings s = testing::test_settings();
  s.telemetry_enabled = enabled;
  s.telemetry_endpoint = "http://127.0.0.1:9";
  s.app_version = "9.9.9";
  return s;
}

class TelemetryTest : public ::testing::Test {
 protected:
  explicit TelemetryTest(bool enabled = true) : te_(telemetry_settings(enabled), &clock_) {
    auto http = std::make_unique<FakeHttpClient>();
    // The raw pointer is taken before the unique_ptr is moved, since after the move http no longer
    // holds the client.
    http_ = http.get();
    te_.engine->set_service<HttpClient>(std::move(http));
  }
  TelemetryCollector& collector() { return te_.engine->ext<TelemetryCollector>(); }
  // Runs the loop until every background task has ended.
  void drain() {
    // The loop must be restarted before it can run again after an earlier run ran out of work; run
    // then returns only once no task is left.
    te_.io.restart();
    te_.io.run();
  }
  // The events of one recorded request body.
  static Json events_of(const HttpRequest& request) {
    return Json::parse(request.body).at("events");
  }

  FakeClock clock_;
  TestEngine te_;
  FakeHttpClient* http_ = nullptr;
};

TEST_F(TelemetryTest, EventHasItsKeysInOrderAndCutsLongNames) {
  collector().set_platform("vscode");
  // The 120-character type is cut to 50 and the 30-character category to 20, as the expected text
  // below shows.
  collector().track(std::string(120, 't'), std::string(30, 'c'), Json{{"tool", "x"}});
  collector().track("session_start", "lifecycle");
  run_sync(te_.io, collector().flush());

  ASSERT_EQ(http_->requests().size(), 1u);
  const HttpRequest request = http_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:9/telemetry/events");
  EXPECT_EQ(request.timeout_seconds, 5.0);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].first, "Content-Type");
  EXPECT_EQ(request.headers[0].second, "application/json");

  Json events = events_of(request);
  ASSERT_EQ(events.size(), 2u);
  // The dumped text fixes the key order event_type, event_category, properties, platform,
  // extension_version, timestamp, with the timestamp taken from the fake clock.
  EXPECT_EQ(py_dumps(events[0]),
            "{\"event_type\": \"" + std::string(50, 't') + "\", \"event_category\": \"" +
                std::string(20, 'c') +
                "\", \"properties\": {\"tool\": \"x\"}, \"platform\": \"vscode\", "
                "\"extension_version\": \"9.9.9\", \"timestamp\": \"2026-01-01T00:00:00+00:00\"}");
  EXPECT_EQ(events[1]["event_type"], "session_start");
  // An event tracked without properties sends an empty object.
  EXPECT_EQ(events[1]["properties"], Json::object());
  EXPECT_EQ(collector().get_buffer_size(), 0u);
}

TEST_F(TelemetryTest, FiftiethEventFlushesExactlyFiftyAndLaterEventsWait) {
  // hold keeps requests waiting until release, so the first batch stays in flight while more
  // events are tracked.
  http_->hold();
  for (int i = 0; i < 49; ++i) collector().track("e" + std::to_string(i), "c");
  te_.io.restart();
  // poll runs only handlers that are already ready and does not block.
  te_.io.poll();
  EXPECT_TRUE(http_->requests().empty());  // below the batch size nothing is sent

  // The fiftieth event crosses the batch size and starts a background flush.
  collector().track("e49", "c");
  // Let the background flush take its batch and reach the network.
  const bool sent = testing::run_until(te_.io, [&] { return !http_->requests().empty(); });
  // Releasing on failure keeps a held request from blocking the loop once the test ends.
  if (!sent) http_->release();  // so a late request cannot hold the pool at the end
  ASSERT_TRUE(sent);
  // The buffer is emptied as soon as the batch is taken, before any answer comes back.
  EXPECT_EQ(collector().get_buffer_size(), 0u);
  collector().track("e50", "c");  // tracked while the batch is in flight
  EXPECT_EQ(collector().get_buffer_size(), 1u);
  http_->release();
  drain();

  ASSERT_EQ(http_->requests().size(), 1u);
  Json events = events_of(http_->requests()[0]);
  // The batch holds exactly the first fifty events, in the order they were tracked; e50 is not
  // part of it.
  ASSERT_EQ(events.size(), 50u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["event_type"], "e" + std::to_string(i));
  }
  EXPECT_EQ(collector().get_buffer_size(), 1u);

  // An explicit flush sends the one event left behind.
  run_sync(te_.io, collector().flush());
  ASSERT_EQ(http_->requests().size(), 2u);
  EXPECT_EQ(events_of(http_->requests()[1])[0]["event_type"], "e50");
}

TEST_F(TelemetryTest, EveryEventLeavesInExactlyOneBatchOfAtMostFifty) {
  // 120 events split into batches of 50, 50 and 20.
  for (int i = 0; i < 120; ++i) collector().track("e" + std::to_string(i), "c");
  // Every track from the 50th on starts a flush; each takes what is left, 50 at most, and
  // batches may reach the network in any order.
  drain();
  std::multiset<size_t> sizes;
  std::multiset<std::string> sent;
  for (const HttpRequest& request : http_->requests()) {
    Json events = events_of(request);
    sizes.insert(events.size());
    for (const Json& e : events) sent.insert(e["event_type"].get<std::string>());
    // Oldest first within a batch.
    for (size_t i = 1; i < events.size(); ++i) {
      EXPECT_LT(std::stoi(events[i - 1]["event_type"].get<std::string>().substr(1)),
                std::stoi(events[i]["event_type"].get<std::string>().substr(1)));
    }
  }
  // Multisets make the check independent of the order in which batches reached the fake.
  EXPECT_EQ(sizes, (std::multiset<size_t>{20, 50, 50}));
  std::multiset<std::string> expected;
  for (int i = 0; i < 120; ++i) expected.insert("e" + std::to_string(i));
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(collector().get_buffer_size(), 0u);
}

TEST_F(TelemetryTest, UnreachableEndpointDropsTheBatchQuietly) {
  // A status of 0 with an error text stands for a refused connection.
  http_->set_response(HttpResponse{0, "", "Connection refused"});
  for (int i = 0; i < 3; ++i) collector().track("e", "c");
  EXPECT_NO_THROW(run_sync(te_.io, collector().flush()));
  // A failed batch is not put back into the buffer.
  EXPECT_EQ(collector().get_buffer_size(), 0u);
  EXPECT_EQ(http_->requests().size(), 1u);
  run_sync(te_.io, collector().flush());  // nothing is retried
  EXPECT_EQ(http_->requests().size(), 1u);
}

// Usage data goes over https, or plain http only to this machine, as sync and self-update
// require of their backend; any other endpoint gets nothing and the batch is dropped. Every
// batch reads at most a small answer.
TEST(TelemetryEndpointTest, PlainHttpToAnotherHostIsNeverSent) {
  // https is accepted for any host; plain http only for loopback by address or by localhost; http
  // to any other host and other schemes are rejected.
  const std::pair<const char*, bool> cases[] = {
      {"https://telemetry.example.com", true},
      {"http://127.0.0.1:9", true},
      {"http://localhost:9", true},
      {"http://telemetry.example.com", false},
      {"http://192.0.2.1:80", false},
      {"ftp://127.0.0.1", false},
  };
  for (const auto& [endpoint, sent] : cases) {
    SCOPED_TRACE(endpoint);
    // Each case gets its own clock and engine so no buffer or request carries over between cases.
    FakeClock clock;
    Settings s = telemetry_settings(true);
    s.telemetry_endpoint = endpoint;
    TestEngine te(s, &clock);
    auto http = std::make_unique<FakeHttpClient>();
    FakeHttpClient* fake = http.get();
    te.engine->set_service<HttpClient>(std::move(http));
    TelemetryCollector& collector = te.engine->ext<TelemetryCollector>();
    collector.track("e", "c");
    run_sync(te.io, collector.flush());
    // A rejected endpoint still empties the buffer: the batch is dropped, not kept.
    EXPECT_EQ(collector.get_buffer_size(), 0u);
    auto requests = fake->requests();
    ASSERT_EQ(requests.size(), sent ? 1u : 0u);
    if (sent) {
      EXPECT_EQ(requests[0].url, std::string(endpoint) + "/telemetry/events");
      // Each request limits how much of the answer body is read to MAX_ANSWER_BYTES.
      EXPECT_EQ(requests[0].max_body_bytes, TelemetryCollector::MAX_ANSWER_BYTES);
    }
  }
}

TEST_F(TelemetryTest, StopFlushTimerSendsWhatIsLeftInOneBatch) {
  collector().start_flush_timer();
  EXPECT_TRUE(collector().flush_timer_running());
  for (int i = 0; i < 3; ++i) collector().track("e" + std::to_string(i), "c");
  // Stopping the timer flushes all three buffered events in a single request.
  run_sync(te_.io, collector().stop_flush_timer());
  EXPECT_FALSE(collector().flush_timer_running());
  ASSERT_EQ(http_->requests().size(), 1u);
  EXPECT_EQ(events_of(http_->requests()[0]).size(), 3u);
  // drain returns only once the periodic task has ended; a task still running would keep run from
  // returning.
  drain();  // the periodic task has ended: nothing keeps the loop busy
}

TEST_F(TelemetryTest, PeriodicTaskFlushesOnItsInterval) {
  // A 20 ms interval lets the periodic flush fire quickly inside run_until.
  collector().set_flush_interval(std::chrono::milliseconds(20));
  collector().start_flush_timer();
  collector().start_flush_timer();  // already running: no second task
  collector().track("e", "c");
  EXPECT_TRUE(testing::run_until(te_.io, [&] { return !http_->requests().empty(); }));
  // Only one request is recorded for the single buffered event.
  EXPECT_EQ(http_->requests().size(), 1u);
  run_sync(te_.io, collector().stop_flush_timer());
  drain();
}

TEST_F(TelemetryTest, WithoutHttpClientBatchesAreDropped) {
  // An empty unique_ptr leaves the engine with no client, and flushing must then drop the batch
  // quietly.
  te_.engine->set_service<HttpClient>(std::unique_ptr<HttpClient>());
  collector().track("e", "c");
  EXPECT_NO_THROW(run_sync(te_.io, collector().flush()));
  EXPECT_EQ(collector().get_buffer_size(), 0u);
}

class DisabledTelemetryTest : public TelemetryTest {
 protected:
  // Passes false so the collector is built with telemetry disabled.
  DisabledTelemetryTest() : TelemetryTest(false) {}
};

TEST_F(DisabledTelemetryTest, NothingIsBufferedOrSent) {
  // Sixty events exceed the batch size, yet with telemetry off none is buffered, and starting and
  // stopping the timer sends nothing.
  for (int i = 0; i < 60; ++i) collector().track("e", "c");
  EXPECT_EQ(collector().get_buffer_size(), 0u);
  collector().start_flush_timer();
  run_sync(te_.io, collector().stop_flush_timer());
  drain();
  EXPECT_TRUE(http_->requests().empty());
}

}  // namespace
}  // namespace korvane
