#include "events/bus.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/timing.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::events {
namespace {

using async::Awaitable;
using async::Pending;
using testing::VirtualLoop;
using Log = std::vector<std::string>;

// A handler that notes "<name>:<topic>" and finishes at once.
HandlerRef recorder(Log& log, std::string name) {
  return std::make_shared<const EventHandler>([&log, name](const AgentEvent& e) -> Pending {
    log.push_back(name + ":" + e.topic);
    return std::nullopt;
  });
}

// A handler that notes its start, waits `delay`, notes its end or fails.
HandlerRef waiter(Log& log, std::string name, double delay, bool fail = false) {
  return std::make_shared<const EventHandler>([&log, name, delay, fail](const AgentEvent&) {
    return Pending([](Log& l, std::string n, double d, bool f) -> Awaitable<void> {
      l.push_back(n + " start");
      co_await async::sleep(async::Seconds(d));
      if (f) {
        l.push_back(n + " fails");
        throw std::runtime_error(n);
      }
      l.push_back(n + " end");
    }(log, name, delay, fail));
  });
}

struct BusTest : ::testing::Test {
  VirtualLoop loop;
  AsyncEventBus bus;
  Log log;

  // Kept for the test's length; a reference to the new one.
  Subscription& subscribe(std::string topic, HandlerRef handler) {
    return subscriptions.emplace_back(bus.subscribe(std::move(topic), std::move(handler)));
  }
  std::deque<Subscription> subscriptions;
  void emit(std::string topic, Payload payload = {}) {
    loop.run(bus.emit(std::move(topic), std::move(payload)));
  }
};

TEST_F(BusTest, TopicHandlersFirstThenWildcardEachInSubscriptionOrder) {
  auto both = recorder(log, "both");
  subscribe("*", recorder(log, "wild1"));
  subscribe("ble.connected", recorder(log, "topic1"));
  subscribe("*", both);
  subscribe("ble.connected", both);
  subscribe("ble.connected", recorder(log, "topic2"));
  subscribe("ble.disconnected", recorder(log, "other"));

  emit("ble.connected");
  EXPECT_EQ(log, (Log{"topic1:ble.connected", "both:ble.connected", "topic2:ble.connected",
                      "wild1:ble.connected", "both:ble.connected"}));
}

TEST_F(BusTest, WildcardHandlersReceiveTopicsOutsideTheTable) {
  subscribe("*", recorder(log, "wild"));
  emit("custom.topic");
  emit("app.stopping");
  EXPECT_EQ(log, (Log{"wild:custom.topic", "wild:app.stopping"}));
}

TEST_F(BusTest, PublishingWithoutHandlersReturnsAtOnce) {
  subscribe("ble.connected", recorder(log, "x"));
  const double start = loop.now();
  emit("app.started");
  EXPECT_TRUE(log.empty());
  EXPECT_DOUBLE_EQ(loop.now(), start);
}

TEST_F(BusTest, DuplicateRegistrationsAndUnsubscribe) {
  auto handler = recorder(log, "h");
  auto& first = subscribe("app.started", handler);
  auto& second = subscribe("app.started", handler);
  emit("app.started");
  EXPECT_EQ(log.size(), 2u);

  second.unsubscribe();  // removes one registration, whichever subscription it is
  emit("app.started");
  EXPECT_EQ(log.size(), 3u);

  first.unsubscribe();
  emit("app.started");
  EXPECT_EQ(log.size(), 3u);

  first.unsubscribe();  // nothing left: does nothing
  second.unsubscribe();
  emit("app.started");
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(BusTest, DroppedSubscriptionUnsubscribesAndMayOutliveTheBus) {
  {
    auto dropped = bus.subscribe("t", recorder(log, "dropped"));
    subscribe("t", recorder(log, "kept"));
    emit("t");
  }
  emit("t");
  EXPECT_EQ(log, (Log{"dropped:t", "kept:t", "kept:t"}));

  auto survivor = std::make_unique<AsyncEventBus>();
  auto outliving = survivor->subscribe("t", recorder(log, "x"));
  survivor.reset();
  outliving.unsubscribe();  // the bus is gone: nothing to do, and nothing touched
}

TEST_F(BusTest, UnsubscribeRemovesTheEarliestRegistrationOfThatHandlerOnly) {
  auto a = recorder(log, "a");
  auto b = recorder(log, "b");
  subscribe("t", a);
  subscribe("t", b);
  auto& a_again = subscribe("t", a);
  a_again.unsubscribe();
  emit("t");
  EXPECT_EQ(log, (Log{"b:t", "a:t"}));
}

TEST_F(BusTest, SubscriptionMadeDuringAPublicationCountsFromTheNextOne) {
  auto late = recorder(log, "late");
  auto subscriber = std::make_shared<const EventHandler>([&](const AgentEvent&) -> Pending {
    log.push_back("subscriber");
    subscriptions.push_back(bus.subscribe("t", late));
    return std::nullopt;
  });
  subscribe("t", subscriber);
  subscribe("t", recorder(log, "after"));

  emit("t");
  EXPECT_EQ(log, (Log{"subscriber", "after:t"}));
  log.clear();
  emit("t");
  EXPECT_EQ(log, (Log{"subscriber", "after:t", "late:t"}));
}

TEST_F(BusTest, HandlerMayPublishFromInsideAHandler) {
  auto relay = std::make_shared<const EventHandler>([&](const AgentEvent&) -> Pending {
    return Pending([](AsyncEventBus& b) -> Awaitable<void> { co_await b.emit("second"); }(bus));
  });
  subscribe("first", relay);
  subscribe("second", recorder(log, "got"));
  emit("first");
  EXPECT_EQ(log, (Log{"got:second"}));
}

TEST_F(BusTest, MixedHandlersAndThePublisherWaitsForPendingWork) {
  subscribe("t", waiter(log, "slow", 2.0));
  subscribe("t", recorder(log, "sync"));
  const double start = loop.now();
  emit("t");
  EXPECT_EQ(log, (Log{"slow start", "sync:t", "slow end"}));
  EXPECT_DOUBLE_EQ(loop.now(), start + 2.0);
}

TEST_F(BusTest, FirstFailureReachesThePublisherAndTheOthersComplete) {
  subscribe("t", waiter(log, "first", 1.0, true));
  subscribe("t", waiter(log, "second", 2.0, true));
  subscribe("t", waiter(log, "third", 3.0));
  std::exception_ptr failure;
  double failed_at = 0;
  loop.spawn(bus.emit("t"), [&](const async::Task::Result& r) {
    failure = r.failure;
    failed_at = loop.now();
  });
  loop.advance(5.0);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_DOUBLE_EQ(failed_at, 1001.0);
  EXPECT_EQ(log, (Log{"first start", "second start", "third start", "first fails", "second fails",
                      "third end"}));
}

TEST_F(BusTest, CancellingThePublisherCancelsTheHandlersStillRunning) {
  subscribe("t", waiter(log, "quick", 1.0));
  subscribe("t", waiter(log, "long", 10.0));
  auto publisher = loop.spawn(bus.emit("t"));
  loop.advance(2.0);
  publisher.cancel();
  loop.advance(20.0);
  EXPECT_TRUE(publisher.done());
  EXPECT_EQ(log, (Log{"quick start", "long start", "quick end"}));
}

TEST_F(BusTest, EmitMakesOneEventWithThePayloadInOrderAndAUtcTime) {
  std::vector<AgentEvent> seen;
  subscribe("*", std::make_shared<const EventHandler>([&](const AgentEvent& e) -> Pending {
              seen.push_back(e);
              return std::nullopt;
            }));
  const auto before = std::chrono::system_clock::now();
  Payload payload{{"scenario", "bounce"}, {"delay_scale", 0.5}};
  emit("simulation.started", payload);
  loop.run(bus.emit(EventTopic::APP_STOPPING));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].topic, "simulation.started");
  EXPECT_EQ(format_payload(seen[0].payload), "{'scenario': 'bounce', 'delay_scale': 0.5}");
  EXPECT_GE(seen[0].occurred_at, before);
  EXPECT_EQ(seen[1].topic, "app.stopping");
  EXPECT_EQ(format_payload(seen[1].payload), "{}");
}

}  // namespace
}  // namespace quavir_agent::events
