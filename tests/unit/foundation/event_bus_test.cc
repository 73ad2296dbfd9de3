/*
 * Checks the event bus's record of recent events and its subscriptions. Each publish lands in a
 * ring of the newest hundred records, tagged with _channel and _timestamp. Subscribers get the
 * published text through callbacks posted to the engine's io_context, which the test must poll
 * before checking them. The free publish_event builds a record from an event type, caller fields
 * and a time mode.
 */
#include "foundation/event_bus.h"

#include <gtest/gtest.h>

#include "foundation/events.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

TEST(EventBusTest, RingKeepsLastHundredInOrder) {
  testing::TestEngine t;
  EventBus bus(*t.engine);
  // n runs from 0 to 100, one past the ring's size, so n = 0 falls out.
  for (int i = 0; i < 101; ++i) bus.publish(Json{{"type", "e"}, {"n", i}});
  auto all = bus.get_recent_events(1000);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front()["n"], 1);
  auto last = bus.get_recent_events(5);
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last[0]["n"], 96);
  EXPECT_EQ(last[4]["n"], 100);
  EXPECT_EQ(last[4]["_channel"], CHANNEL);
  bus.clear_events();
  EXPECT_TRUE(bus.get_recent_events().empty());
}

TEST(EventBusTest, RawMessagesAndCallbacks) {
  testing::TestEngine t;
  EventBus bus(*t.engine);
  std::vector<std::string> seen;
  int key = 0;
  auto cb = [&](const std::string& m) { seen.push_back(m); };
  bus.subscribe("c", &key, cb);
  // The same key and callback registered twice both fire, so one publish adds two entries.
  bus.subscribe("c", &key, cb);
  bus.publish_event("c", "not json");
  // Restart lets poll run again once the io_context has run out of work.
  t.io.restart();
  t.io.poll();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "not json");
  auto rec = bus.get_recent_events(1)[0];
  EXPECT_EQ(rec["raw"], "not json");
  EXPECT_EQ(rec["_channel"], "c");
  EXPECT_TRUE(rec.contains("_timestamp"));

  bus.publish_event("c", "{\"type\": \"x\"}");
  t.io.restart();
  t.io.poll();
  EXPECT_EQ(seen.back(), "{\"type\": \"x\"}");  // without the bus's own keys

  // Unsubscribing by channel and key drops both registrations, so the count stays at 4.
  bus.unsubscribe("c", &key);
  bus.publish_event("c", "{}");
  t.io.restart();
  t.io.poll();
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_THROW(bus.publish_event("c", "[1, 2]"), Error);
}

TEST(EventBusTest, PublishEventOrdersKeysAndStampsWithTheEngineClock) {
  testing::FakeClock clock;
  testing::TestEngine t({}, &clock);
  struct Case {
    EventTime time;
    Json fields;
    const char* expected;  // the record without the bus's own keys
  };
  const Case cases[] = {
      {EventTime::now, Json{{"tier", "x"}, {"timestamp", "ignored"}, {"n", 1}},
       R"({"type": "memory_stored", "tier": "x", "n": 1, "timestamp": "2026-01-01T00:00:00+00:00"})"},
      {EventTime::given, Json{{"timestamp", "T"}, {"n", 1}},
       R"({"type": "memory_stored", "n": 1, "timestamp": "T"})"},
      {EventTime::none, Json{{"n", 1}, {"type", "other"}},
       R"({"type": "memory_stored", "n": 1})"},
      {EventTime::none, Json::array({1, 2}), R"({"type": "memory_stored"})"},
  };
  for (const auto& c : cases) {
    // The record's type comes first and beats the caller's. With now, the clock's time replaces
    // any caller timestamp and goes last; given keeps the caller's timestamp; none adds no
    // timestamp. Fields that are not an object are dropped.
    publish_event(*t.engine, event_type::MEMORY_STORED, c.fields, c.time);
    Json rec = t.engine->ext<EventBus>().get_recent_events(1).at(0);
    EXPECT_EQ(rec["_timestamp"], "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(rec["_channel"], CHANNEL);
    rec.erase("_timestamp");
    rec.erase("_channel");
    EXPECT_EQ(py_dumps(rec), c.expected);
  }
  publish_event(*t.engine, event_type::RECEIPT_CREATED, Json::object(), EventTime::none,
                CROSS_AGENT_CHANNEL);
  EXPECT_EQ(t.engine->ext<EventBus>().get_recent_events(1).at(0)["_channel"],
            CROSS_AGENT_CHANNEL);
}

}  // namespace
}  // namespace korvane
