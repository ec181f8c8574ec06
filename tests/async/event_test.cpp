/*
 * Checks Event and unless_set on a virtual loop, where seconds pass without real waiting and a
 * test decides what happens before each wait. Tests spawn coroutines that block on the event, let
 * them reach their wait, then set, clear, cancel or advance the clock and look at what the
 * coroutines noted. Results are read only after the loop has run, since the waiters resume on it.
 */
#include "async/event.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/timing.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::async {
namespace {

using testing::VirtualLoop;

struct Outcome {
  // Empty while the wait is pending, so a test can tell "not finished yet" from false, which means
  // the limit passed.
  std::optional<bool> in_time;
  double at = 0.0;
};

Awaitable<void> wait_for_and_note(Event& event, double limit, Outcome& out) {
  out.in_time = co_await event.wait_for(async::Seconds(limit));
  out.at = testing::seconds_of(monotonic());
}

TEST(Event, WaitWithATimeOutThatFires) {
  VirtualLoop loop;
  Event event;
  Outcome out;
  const double start = loop.now();
  loop.spawn(wait_for_and_note(event, 5.0, out));
  // Stopping 1 ms short of the 5 s limit and then adding that millisecond pins the time-out to its
  // exact moment, neither early nor late.
  loop.advance(4.999);
  EXPECT_FALSE(out.in_time.has_value());
  loop.advance(0.001);
  ASSERT_TRUE(out.in_time.has_value());
  EXPECT_FALSE(*out.in_time);
  EXPECT_DOUBLE_EQ(out.at, start + 5.0);
}

TEST(Event, WaitWithATimeOutThatIsSetInTime) {
  VirtualLoop loop;
  Event event;
  Outcome out;
  const double start = loop.now();
  loop.spawn(wait_for_and_note(event, 5.0, out));
  loop.advance(2.0);
  event.set();
  loop.run_ready();
  ASSERT_TRUE(out.in_time.has_value());
  EXPECT_TRUE(*out.in_time);
  EXPECT_DOUBLE_EQ(out.at, start + 2.0);
  // The abandoned timer fires into nothing.
  loop.advance(10.0);
  EXPECT_TRUE(*out.in_time);
}

TEST(Event, SetWakesEveryWaiterEvenIfClearedBeforeTheyResume) {
  VirtualLoop loop;
  Event event;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    loop.spawn([](Event& e, int& n) -> Awaitable<void> {
      co_await e.wait();
      ++n;
    }(event, woken));
  }
  // The three must be waiting before set(): a coroutine starting after the clear() would find the
  // flag down and stay blocked.
  loop.run_ready();
  EXPECT_EQ(woken, 0);
  event.set();
  event.clear();
  loop.run_ready();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(event.is_set());
}

TEST(Event, WaitOnASetFlagReturnsAtOnceUntilCleared) {
  VirtualLoop loop;
  Event event;
  event.set();
  EXPECT_TRUE(event.is_set());
  loop.run(event.wait());
  EXPECT_TRUE(loop.run(event.wait_for(async::Seconds(0.0))));
  event.clear();
  EXPECT_FALSE(loop.run(event.wait_for(async::Seconds(1.0))));
}

TEST(Event, CancelledWaiterLeavesNoTrace) {
  VirtualLoop loop;
  Event event;
  int woken = 0;
  auto body = [](Event& e, int& n) -> Awaitable<void> {
    co_await e.wait();
    ++n;
  };
  auto cancelled = loop.spawn(body(event, woken));
  auto kept = loop.spawn(body(event, woken));
  loop.run_ready();

  Task::Result result;
  cancelled.cancel();
  loop.run_ready();
  loop.run([](Task t, Task::Result& out) -> Awaitable<void> { out = co_await t.wait(); }(cancelled,
                                                                                         result));
  EXPECT_EQ(result.outcome, Task::Outcome::cancelled);

  event.set();
  loop.run_ready();
  // One, not two: only the waiter that was kept counts itself, as the cancelled one never gets
  // past its wait.
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(kept.done());
}

// A stage that a stop request may cut short: the stage ends first, the flag comes first (the stage
// is cancelled and has ended, its clean-up run), or the stage fails.
TEST(UnlessSet, StageOrFlagWhicheverComesFirst) {
  VirtualLoop loop;
  Event flag;
  bool cleaned_up = false;
  auto stage = [](double seconds, bool& cleaned) -> Awaitable<void> {
    // The destructor runs however the stage ends, so the flag shows that a cancelled stage was
    // really unwound.
    struct CleanUp {
      bool& done;
      ~CleanUp() { done = true; }
    } clean_up{cleaned};
    co_await sleep(async::Seconds(seconds));
  };
  EXPECT_TRUE(loop.run(unless_set(stage(3.0, cleaned_up), flag)));

  // The first stage already set this, so without the reset the later check would prove nothing.
  cleaned_up = false;
  std::optional<bool> ended;
  auto note = [](Awaitable<bool> op, std::optional<bool>& out) -> Awaitable<void> {
    out = co_await std::move(op);
  };
  loop.spawn(note(unless_set(stage(300.0, cleaned_up), flag), ended));
  loop.advance(10.0);
  EXPECT_FALSE(ended);
  flag.set();
  loop.run_ready();
  EXPECT_EQ(ended, false);
  EXPECT_TRUE(cleaned_up);
  EXPECT_EQ(loop.run(unless_set(stage(3.0, cleaned_up), flag)), false);  // already set

  // With the flag still up, unless_set would return false as just above, and the failure at 1 s
  // would never be reached.
  flag.clear();
  auto failing = []() -> Awaitable<void> {
    co_await sleep(async::Seconds(1.0));
    throw std::runtime_error("stage failed");
  };
  EXPECT_THROW(loop.run(unless_set(failing(), flag)), std::runtime_error);
}

}  // namespace
}  // namespace quavir_agent::async
