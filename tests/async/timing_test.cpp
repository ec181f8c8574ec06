#include "async/timing.hpp"

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::async {
namespace {

using testing::VirtualLoop;

Awaitable<int> value_after(double delay, int value) {
  co_await sleep(async::Seconds(delay));
  co_return value;
}

TEST(Sleep, WaitsExactlyItsTimeAndZeroOrLessIsOneTurn) {
  VirtualLoop loop;
  const double start = loop.now();
  loop.run(sleep(async::Seconds(2.5)));
  EXPECT_DOUBLE_EQ(loop.now(), start + 2.5);
  loop.run(sleep(async::Seconds(0.0)));
  loop.run(sleep(async::Seconds(-3.0)));
  EXPECT_DOUBLE_EQ(loop.now(), start + 2.5);
}

// The next step of a loop with a 5 s period that started at 100: a run that began on its step, or
// late for it, waits for the next step; one that began off the steps (after a back-off) joins them
// at the first step most of a period later; steps already passed are skipped.
TEST(Cadence, NextStepFromWhenTheRunBegan) {
  struct Case {
    double began;
    double now;
    double wait;
  };
  const Case cases[] = {
      {100.0, 100.0, 5.0},  // the first run, answered at once
      {100.0, 100.3, 4.7},  // a request that took 0.3 s
      {105.4, 105.9, 4.1},  // began 0.4 s late for its step (a busy loop)
      {107.5, 107.5, 7.5},  // off the steps (after a back-off): 110 is too soon, 115 it is
      {109.2, 109.2, 5.8},  // off the steps: the first step most of a period later
      {100.0, 117.0, 3.0},  // a request that took 17 s: 105, 110 and 115 are skipped
      {100.0, 120.0, 0.0},  // and one that ended on a step
  };
  for (const auto& c : cases) {
    Cadence cadence(testing::time_at(100.0), Seconds(5.0));
    EXPECT_NEAR(cadence.wait(testing::time_at(c.began), testing::time_at(c.now)).count(), c.wait,
                1e-9)
        << c.began << " " << c.now;
  }
  // Loops that share the start come due at the very same instants.
  const double start = 1234.5678;
  const auto at = [start](double seconds) { return testing::time_at(start + seconds); };
  Cadence every_5(at(0.0), Seconds(5.0));
  Cadence every_25(at(0.0), Seconds(25.0));
  EXPECT_EQ(at(25.2) + to_duration(every_25.wait(at(25.0), at(25.2))),
            at(45.2) + to_duration(every_5.wait(at(45.0), at(45.2))));
}

TEST(WithTimeout, ResultInTimeIsReturned) {
  VirtualLoop loop;
  EXPECT_EQ(loop.run(with_timeout(value_after(1.0, 7), async::Seconds(2.0))), 7);
  EXPECT_DOUBLE_EQ(loop.now(), 1001.0);
}

TEST(WithTimeout, SlowOperationIsCancelledAndTimesOutAtTheLimit) {
  VirtualLoop loop;
  bool finished = false;
  auto slow = [](bool& flag) -> Awaitable<void> {
    co_await sleep(async::Seconds(10.0));
    flag = true;
  };
  EXPECT_THROW(loop.run(with_timeout(slow(finished), async::Seconds(3.0))), TimeoutError);
  EXPECT_DOUBLE_EQ(loop.now(), 1003.0);
  loop.advance(20.0);
  EXPECT_FALSE(finished);
}

TEST(WithTimeout, FailureOfTheOperationIsNeverDropped) {
  VirtualLoop loop;
  // Fails well before the limit: the timer completing later must not hide the failure.
  EXPECT_THROW(loop.run(with_timeout(
                   []() -> Awaitable<void> {
                     co_await sleep(async::Seconds(1.0));
                     throw std::invalid_argument("bad answer");
                   }(),
                   async::Seconds(5.0))),
               std::invalid_argument);
}

TEST(WithTimeout, FailureRaisedWhileBeingCancelledIsPassedOn) {
  VirtualLoop loop;
  auto stubborn = []() -> Awaitable<void> {
    bool cancelled = false;
    try {
      co_await sleep(async::Seconds(10.0));
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (cancelled) {
      throw std::runtime_error("clean-up failed");
    }
  };
  EXPECT_THROW(loop.run(with_timeout(stubborn(), async::Seconds(1.0))), std::runtime_error);
}

TEST(WithTimeout, CancellingTheCallerIsACancellationNotATimeOut) {
  VirtualLoop loop;
  Task::Result result;
  auto task = loop.spawn(with_timeout(sleep(async::Seconds(10.0)), async::Seconds(5.0)),
                         [&](const Task::Result& r) { result = r; });
  loop.advance(1.0);
  task.cancel();
  loop.run_ready();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(result.outcome, Task::Outcome::cancelled);
}

}  // namespace
}  // namespace quavir_agent::async
