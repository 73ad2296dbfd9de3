// The event hub: framing of stream events, delivery to the subscribers of the event's
// project only, and a subscriber whose queue is full dropped (closed after its queue).
#include "daemon/event_stream.h"

#include <gtest/gtest.h>

#include <deque>

namespace korvane::daemon {
namespace {

// A test channel whose send refuses once `capacity` messages sit undrained or after close, which
// is how the hub meets a stalled client; the tests drain `queued` themselves.
class FakeChannel : public StreamChannel {
 public:
  explicit FakeChannel(size_t capacity) : capacity_(capacity) {}
  bool send(std::string m) override {
    if (closed_ || queued.size() >= capacity_) return false;
    queued.push_back(std::move(m));
    return true;
  }
  void close() override { closed_ = true; }
  bool closed() const override { return closed_; }
  std::deque<std::string> queued;

 private:
  size_t capacity_;
  bool closed_ = false;
};

TEST(EventStreamTest, StreamEventText) {
  EXPECT_EQ(stream_event_text("hello", Json::object()), R"({"type": "hello", "data": {}})");
  // A null data value is framed as an empty object, exactly as Json::object() is.
  EXPECT_EQ(stream_event_text("daemon_shutdown", Json()), R"({"type": "daemon_shutdown", "data": {}})");
  EXPECT_EQ(stream_event_text("memory_stored", Json{{"tier", "working"}, {"n", 1}}),
            R"({"type": "memory_stored", "data": {"tier": "working", "n": 1}})");
}

TEST(EventStreamTest, EventsReachOnlyTheirProjectsSubscribers) {
  EventHub hub;
  auto a1 = std::make_shared<FakeChannel>(64), a2 = std::make_shared<FakeChannel>(64);
  auto b = std::make_shared<FakeChannel>(64);
  hub.subscribe(a1, "aaaaaaaaaaaaaaaa");
  auto id = hub.subscribe(a2, "aaaaaaaaaaaaaaaa");
  hub.subscribe(b, "bbbbbbbbbbbbbbbb");
  // publish returns how many subscribers took the event: the two on project a, and not b.
  EXPECT_EQ(hub.publish("memory_stored", Json{{"x", 1}}, "aaaaaaaaaaaaaaaa"), 2u);
  EXPECT_EQ(a1->queued.size(), 1u);
  EXPECT_TRUE(b->queued.empty());
  hub.unsubscribe(id);
  hub.unsubscribe(id);  // already gone: ignored
  EXPECT_EQ(hub.publish("memory_stored", Json{{"x", 2}}, "aaaaaaaaaaaaaaaa"), 1u);
  EXPECT_EQ(a2->queued.size(), 1u);
  // A project nobody subscribed to gets zero deliveries.
  EXPECT_EQ(hub.publish("memory_stored", Json{{"x", 3}}, "cccccccccccccccc"), 0u);
}

TEST(EventStreamTest, StalledSubscriberIsDroppedAtTheSixtyFifthEvent) {
  EventHub hub;
  auto fast = std::make_shared<FakeChannel>(EVENT_QUEUE_CAPACITY);
  auto stalled = std::make_shared<FakeChannel>(EVENT_QUEUE_CAPACITY);
  const std::string p = "aaaaaaaaaaaaaaaa";
  hub.subscribe(fast, p);
  hub.subscribe(stalled, p);
  // The stalled channel never drains, so sends 1 to capacity fill it and the event after them is
  // refused, which must close it and remove it from the hub.
  for (size_t i = 1; i <= EVENT_QUEUE_CAPACITY + 1; ++i) {
    hub.publish("tick", Json{{"i", i}}, p);
    fast->queued.clear();  // the fast client keeps up
    // The close must come exactly at the refused event and not at any earlier one.
    EXPECT_EQ(stalled->closed(), i > EVENT_QUEUE_CAPACITY) << i;
  }
  EXPECT_EQ(stalled->queued.size(), EVENT_QUEUE_CAPACITY);  // what it had is still sent
  // Only the fast subscriber is left once the stalled one is dropped.
  EXPECT_EQ(hub.subscriber_count(), 1u);
  EXPECT_EQ(hub.publish("tick", Json::object(), p), 1u);
}

TEST(EventStreamTest, CloseAllSaysGoodbye) {
  EventHub hub;
  auto c = std::make_shared<FakeChannel>(64);
  hub.subscribe(c, "aaaaaaaaaaaaaaaa");
  // close_all must send a final event of the given type with empty data, close each channel and
  // leave the hub empty.
  hub.close_all("daemon_shutdown");
  ASSERT_EQ(c->queued.size(), 1u);
  EXPECT_EQ(c->queued.back(), R"({"type": "daemon_shutdown", "data": {}})");
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(hub.subscriber_count(), 0u);
}

}  // namespace
}  // namespace korvane::daemon
