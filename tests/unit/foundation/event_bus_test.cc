#include "foundation/event_bus.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace korvane {
namespace {

TEST(EventBusTest, RingKeepsLastHundredInOrder) {
  testing::TestEngine t;
  EventBus bus(*t.engine);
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
  bus.subscribe("c", &key, cb);
  bus.publish_event("c", "not json");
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

  bus.unsubscribe("c", &key);
  bus.publish_event("c", "{}");
  t.io.restart();
  t.io.poll();
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_THROW(bus.publish_event("c", "[1, 2]"), Error);
}

}  // namespace
}  // namespace korvane
