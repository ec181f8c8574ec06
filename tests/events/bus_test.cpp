/*
 * Checks how the event bus calls handlers and how its publisher waits for them. A handler either
 * finishes at once and returns an empty Pending, or returns a coroutine that emit() waits for. The
 * handlers write to one log, whose order shows who ran, and when. The fixture holds the
 * subscriptions for the length of a test, because dropping one ends it, and the loop's virtual
 * time lets the tests compare waits exactly.
 */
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
  // The log is held by reference and must outlive the handler; the name is copied.
  return std::make_shared<const EventHandler>([&log, name](const AgentEvent& e) -> Pending {
    log.push_back(name + ":" + std::string(to_string(e.topic())));
    return std::nullopt;
  });
}

// A handler that notes its start, waits `delay`, notes its end or fails.
HandlerRef waiter(Log& log, std::string name, double delay, bool fail = false) {
  return std::make_shared<const EventHandler>([&log, name, delay, fail](const AgentEvent&) {
    // The coroutine gets its values as parameters, not captures. Parameters are copied into its
    // frame, while captures would stay in the lambda object, a temporary that is gone when the
    // coroutine resumes after the sleep. The log is still a reference.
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

EventTopic topic_of(std::string_view text) {
  // A misspelt topic makes value() throw, so the test fails instead of using another topic.
  return parse_event_topic(text).value();
}

// A record of default values of `topic`.
EventData record_of(EventTopic topic) {
  EventData record;
  // emplace needs its index at compile time, but the topic is known only at run time. So each
  // index is compared in turn and the one that matches is emplaced: a topic of value 2 gives the
  // third record type. This needs the record types to stand in the order of the topics.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((static_cast<std::size_t>(topic) == I ? (record.emplace<I>(), 0) : 0), ...);
  }
  (std::make_index_sequence<TOPIC_COUNT>{});
  return record;
}

struct BusTest : ::testing::Test {
  VirtualLoop loop;
  AsyncEventBus bus;
  Log log;

  // Kept for the test's length; a reference to the new one. "*" is every topic.
  Subscription& subscribe(std::string_view topic, HandlerRef handler) {
    return subscriptions.emplace_back(topic == "*"
                                          ? bus.subscribe_all(std::move(handler))
                                          : bus.subscribe(topic_of(topic), std::move(handler)));
  }
  // A deque, because subscribe() returns references to its elements: adding at the end leaves them
  // valid, where a vector could move them.
  std::deque<Subscription> subscriptions;
  // Publishes an event of `topic` with a record of default values.
  void emit(std::string_view topic) { loop.run(bus.emit(record_of(topic_of(topic)))); }
};

// The handler named both is registered in each group and so runs once in each. The wildcards run
// last although one was subscribed first.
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

TEST_F(BusTest, HandlersOfEveryTopicReceiveEachTopic) {
  subscribe("*", recorder(log, "every"));
  Log expected;
  for (std::size_t i = 0; i < TOPIC_COUNT; ++i) {
    // Relies on the topics being numbered from 0 without gaps.
    const auto topic = static_cast<EventTopic>(i);
    loop.run(bus.emit(record_of(topic)));
    expected.push_back("every:" + std::string(to_string(topic)));
  }
  EXPECT_EQ(log, expected);
}

TEST_F(BusTest, PublishingWithoutHandlersReturnsAtOnce) {
  subscribe("ble.connected", recorder(log, "x"));
  const double start = loop.now();
  emit("app.started");
  EXPECT_TRUE(log.empty());
  EXPECT_DOUBLE_EQ(loop.now(), start);
}

// The log is not cleared between publications: two registrations add two lines, the one left adds
// a third, and after that the size stays at 3.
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
    // Held by this block, not by the fixture, so it ends at the closing brace while the other
    // stays.
    auto dropped = bus.subscribe(EventTopic::APP_STARTED, recorder(log, "dropped"));
    subscribe("app.started", recorder(log, "kept"));
    emit("app.started");
  }
  emit("app.started");
  EXPECT_EQ(log, (Log{"dropped:app.started", "kept:app.started", "kept:app.started"}));

  auto survivor = std::make_unique<AsyncEventBus>();
  auto outliving = survivor->subscribe(EventTopic::APP_STARTED, recorder(log, "x"));
  survivor.reset();
  outliving.unsubscribe();  // the bus is gone: nothing to do, and nothing touched
}

// The registrations are a, b, a. Ending the last one takes out the first a, so b runs before a;
// had it removed its own place, the order would be a, b.
TEST_F(BusTest, UnsubscribeRemovesTheEarliestRegistrationOfThatHandlerOnly) {
  auto a = recorder(log, "a");
  auto b = recorder(log, "b");
  subscribe("app.started", a);
  subscribe("app.started", b);
  auto& a_again = subscribe("app.started", a);
  a_again.unsubscribe();
  emit("app.started");
  EXPECT_EQ(log, (Log{"b:app.started", "a:app.started"}));
}

// The second publication calls the subscriber again, which registers late once more. Still late is
// logged once, as that new registration has to wait for a third publication.
TEST_F(BusTest, SubscriptionMadeDuringAPublicationCountsFromTheNextOne) {
  auto late = recorder(log, "late");
  auto subscriber = std::make_shared<const EventHandler>([&](const AgentEvent&) -> Pending {
    log.push_back("subscriber");
    subscriptions.push_back(bus.subscribe(EventTopic::APP_STARTED, late));
    return std::nullopt;
  });
  subscribe("app.started", subscriber);
  subscribe("app.started", recorder(log, "after"));

  emit("app.started");
  EXPECT_EQ(log, (Log{"subscriber", "after:app.started"}));
  log.clear();
  emit("app.started");
  EXPECT_EQ(log, (Log{"subscriber", "after:app.started", "late:app.started"}));
}

TEST_F(BusTest, HandlerMayPublishFromInsideAHandler) {
  auto relay = std::make_shared<const EventHandler>([&](const AgentEvent&) -> Pending {
    // The inner emit is awaited, so its handlers have run before the outer one returns.
    return Pending([](AsyncEventBus& b) -> Awaitable<void> {
      EventData connected = BleConnected{};
      co_await b.emit(std::move(connected));
    }(bus));
  });
  subscribe("ble.connecting", relay);
  subscribe("ble.connected", recorder(log, "got"));
  emit("ble.connecting");
  EXPECT_EQ(log, (Log{"got:ble.connected"}));
}

// The slow handler runs up to its wait, then the next handler is called without waiting for it.
// The publisher returns when the slow one ends, 2 seconds later.
TEST_F(BusTest, MixedHandlersAndThePublisherWaitsForPendingWork) {
  subscribe("app.started", waiter(log, "slow", 2.0));
  subscribe("app.started", recorder(log, "sync"));
  const double start = loop.now();
  emit("app.started");
  EXPECT_EQ(log, (Log{"slow start", "sync:app.started", "slow end"}));
  EXPECT_DOUBLE_EQ(loop.now(), start + 2.0);
}

TEST_F(BusTest, FirstFailureReachesThePublisherAndTheOthersComplete) {
  subscribe("app.started", waiter(log, "first", 1.0, true));
  subscribe("app.started", waiter(log, "second", 2.0, true));
  subscribe("app.started", waiter(log, "third", 3.0));
  std::exception_ptr failure;
  double failed_at = 0;
  loop.spawn(bus.emit(AppStarted{}), [&](const async::Task::Result& r) {
    failure = r.failure;
    failed_at = loop.now();
  });
  // Longer than the longest delay of 3 seconds, so the log also shows what happens after the
  // publisher has failed.
  loop.advance(5.0);
  // Rethrowing an empty exception_ptr is undefined, so the test stops here if no failure came.
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // The first handler fails 1 second after a start at 1000. The publisher ends then, without
  // waiting for the others, which go on to 2 and 3 seconds.
  EXPECT_DOUBLE_EQ(failed_at, 1001.0);
  EXPECT_EQ(log, (Log{"first start", "second start", "third start", "first fails", "second fails",
                      "third end"}));
}

// At 2 seconds the quick handler has ended and the long one still sleeps. The further 20 seconds
// go well past its delay of 10, so a missing end shows that it was cancelled.
TEST_F(BusTest, CancellingThePublisherCancelsTheHandlersStillRunning) {
  subscribe("app.started", waiter(log, "quick", 1.0));
  subscribe("app.started", waiter(log, "long", 10.0));
  auto publisher = loop.spawn(bus.emit(AppStarted{}));
  loop.advance(2.0);
  publisher.cancel();
  loop.advance(20.0);
  EXPECT_TRUE(publisher.done());
  EXPECT_EQ(log, (Log{"quick start", "long start", "quick end"}));
}

// The wildcard handler sees both events, the typed one just the SimulationStarted record with its
// fields unchanged. The time is set during emit(), so it must lie between the clock readings
// before and after.
TEST_F(BusTest, EmitStampsTheRecordWithAUtcTimeAndHandsItAsItIs) {
  std::vector<AgentEvent> seen;
  subscribe("*", std::make_shared<const EventHandler>([&](const AgentEvent& e) -> Pending {
              seen.push_back(e);
              return std::nullopt;
            }));
  std::vector<SimulationStarted> typed;
  subscriptions.push_back(bus.on<SimulationStarted>([&](const SimulationStarted& e) -> Pending {
    typed.push_back(e);
    return std::nullopt;
  }));
  const auto before = std::chrono::system_clock::now();
  loop.run(bus.emit(SimulationStarted{"bounce", 0.5}));
  loop.run(bus.emit(AppStopping{}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].topic(), EventTopic::SIMULATION_STARTED);
  EXPECT_GE(seen[0].occurred_at, before);
  EXPECT_LE(seen[0].occurred_at, std::chrono::system_clock::now());
  EXPECT_EQ(seen[1].topic(), EventTopic::APP_STOPPING);
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].scenario, "bounce");
  EXPECT_EQ(typed[0].delay_scale, 0.5);
}

}  // namespace
}  // namespace quavir_agent::events
