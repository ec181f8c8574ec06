#include "async/timing.hpp"

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::async {
namespace {

using testing::VirtualLoop;

Awaitable<int> value_after(double delay, int value) {
  co_await sleep(delay);
  co_return value;
}

TEST(Sleep, WaitsExactlyItsTimeAndZeroOrLessIsOneTurn) {
  VirtualLoop loop;
  const double start = loop.now();
  loop.run(sleep(2.5));
  EXPECT_DOUBLE_EQ(loop.now(), start + 2.5);
  loop.run(sleep(0.0));
  loop.run(sleep(-3.0));
  EXPECT_DOUBLE_EQ(loop.now(), start + 2.5);
}

TEST(WithTimeout, ResultInTimeIsReturned) {
  VirtualLoop loop;
  EXPECT_EQ(loop.run(with_timeout(value_after(1.0, 7), 2.0)), 7);
  EXPECT_DOUBLE_EQ(loop.now(), 1001.0);
}

TEST(WithTimeout, SlowOperationIsCancelledAndTimesOutAtTheLimit) {
  VirtualLoop loop;
  bool finished = false;
  auto slow = [](bool& flag) -> Awaitable<void> {
    co_await sleep(10.0);
    flag = true;
  };
  EXPECT_THROW(loop.run(with_timeout(slow(finished), 3.0)), TimeoutError);
  EXPECT_DOUBLE_EQ(loop.now(), 1003.0);
  loop.advance(20.0);
  EXPECT_FALSE(finished);
}

TEST(WithTimeout, FailureOfTheOperationIsNeverDropped) {
  VirtualLoop loop;
  // Fails well before the limit: the timer completing later must not hide the failure.
  EXPECT_THROW(loop.run(with_timeout(
                   []() -> Awaitable<void> {
                     co_await sleep(1.0);
                     throw std::invalid_argument("bad answer");
                   }(),
                   5.0)),
               std::invalid_argument);
}

TEST(WithTimeout, FailureRaisedWhileBeingCancelledIsPassedOn) {
  VirtualLoop loop;
  auto stubborn = []() -> Awaitable<void> {
    bool cancelled = false;
    try {
      co_await sleep(10.0);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (cancelled) {
      throw std::runtime_error("clean-up failed");
    }
  };
  EXPECT_THROW(loop.run(with_timeout(stubborn(), 1.0)), std::runtime_error);
}

TEST(WithTimeout, CancellingTheCallerIsACancellationNotATimeOut) {
  VirtualLoop loop;
  Task::Result result;
  auto task =
      loop.spawn(with_timeout(sleep(10.0), 5.0), [&](const Task::Result& r) { result = r; });
  loop.advance(1.0);
  task.cancel();
  loop.run_ready();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(result.outcome, Task::Outcome::cancelled);
}

}  // namespace
}  // namespace quavir_agent::async
