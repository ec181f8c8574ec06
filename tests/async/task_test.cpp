/*
 * Checks how spawned work reports its end: finished, failed or cancelled, delivered once to a
 * callback and also available through wait(). Each test spawns a small coroutine on a virtual
 * loop, moves the clock or runs what is ready, then reads the recorded result. Cancelling is a
 * request that takes effect when the loop next runs, so the tests call run_ready() between
 * cancel() and their checks.
 */
#include "async/task.hpp"

#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "async/timing.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::async {
namespace {

using testing::VirtualLoop;

// Counts the calls as well as keeping the last result, so a second report would show. The callback
// holds this object's address, so the Recorder must stay in place while the work can still end.
struct Recorder {
  int calls = 0;
  std::optional<Task::Result> last;
  Task::Callback callback() {
    return [this](const Task::Result& r) {
      ++calls;
      last = r;
    };
  }
};

TEST(Task, FinishedWorkReportsFinishedOnce) {
  VirtualLoop loop;
  Recorder rec;
  bool ran = false;
  auto task = loop.spawn(
      [](bool& flag) -> Awaitable<void> {
        co_await sleep(async::Seconds(1.0));
        flag = true;
      }(ran),
      rec.callback());
  EXPECT_FALSE(task.done());
  loop.advance(1.0);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(task.done());
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.last->outcome, Task::Outcome::finished);
  EXPECT_FALSE(rec.last->failure);
}

TEST(Task, FailureReachesTheCallback) {
  VirtualLoop loop;
  Recorder rec;
  loop.spawn(
      []() -> Awaitable<void> {
        co_await sleep(async::Seconds(0.5));
        throw std::runtime_error("probe failed");
      }(),
      rec.callback());
  loop.advance(1.0);
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.last->outcome, Task::Outcome::failed);
  try {
    std::rethrow_exception(rec.last->failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "probe failed");
  }
}

TEST(Task, CancelWhileSleepingReportsCancelledWithoutWaitingForTheTimer) {
  VirtualLoop loop;
  Recorder rec;
  bool woke = false;
  auto task = loop.spawn(
      [](bool& flag) -> Awaitable<void> {
        co_await sleep(async::Seconds(60.0));
        flag = true;
      }(woke),
      rec.callback());
  loop.advance(1.0);
  const double cancelled_at = loop.now();

  task.cancel();
  // The sleeping coroutine has to be resumed before it can unwind, and that takes a turn of the
  // loop.
  EXPECT_FALSE(task.done());  // cancel() does not wait
  loop.run_ready();

  EXPECT_TRUE(task.done());
  EXPECT_FALSE(woke);
  // The clock still reads the moment of the cancel, so the end did not come from the 60 s timer.
  EXPECT_DOUBLE_EQ(loop.now(), cancelled_at);
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.last->outcome, Task::Outcome::cancelled);
}

TEST(Task, WorkThatSwallowsTheCancellationFinishes) {
  VirtualLoop loop;
  Recorder rec;
  auto task = loop.spawn(
      []() -> Awaitable<void> {
        // The cancelled sleep throws here and the catch lets the coroutine return normally. The
        // outcome follows how the work ended, not whether cancel() was called.
        try {
          co_await sleep(async::Seconds(60.0));
        } catch (const boost::system::system_error&) {
        }
      }(),
      rec.callback());
  // Lets the work reach its sleep, so that the cancel arrives inside the try block.
  loop.run_ready();
  task.cancel();
  loop.run_ready();
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.last->outcome, Task::Outcome::finished);
}

TEST(Task, AbortedOperationWithoutCancelIsAFailure) {
  VirtualLoop loop;
  Recorder rec;
  loop.spawn(
      []() -> Awaitable<void> {
        // Throws the exception a cancelled operation would, but nobody called cancel() on this
        // task, so it counts as a failure. The co_return below makes the lambda a coroutine;
        // without it the throw would leave the call itself, before spawn.
        throw_cancelled();
        co_return;
      }(),
      rec.callback());
  loop.run_ready();
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.last->outcome, Task::Outcome::failed);
}

TEST(Task, CancelAfterTheEndChangesNothing) {
  VirtualLoop loop;
  Recorder rec;
  auto task = loop.spawn([]() -> Awaitable<void> { co_return; }(), rec.callback());
  loop.run_ready();
  task.cancel();
  loop.run_ready();
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.last->outcome, Task::Outcome::finished);
  // A default-constructed Task stands for no work: cancel() does nothing and done() stays false.
  Task empty;
  empty.cancel();
  EXPECT_FALSE(empty.done());
}

TEST(Task, WaitReturnsHowTheTaskEndedAndCancellingTheWaiterSparesTheTask) {
  VirtualLoop loop;
  auto worker = loop.spawn([]() -> Awaitable<void> {
    co_await sleep(async::Seconds(10.0));
    throw std::logic_error("late failure");
  }());

  // A waiter that gives up early does not take the task with it.
  auto impatient = loop.spawn([](Task t) -> Awaitable<void> { co_await t.wait(); }(worker));
  loop.advance(1.0);
  impatient.cancel();
  loop.run_ready();
  EXPECT_TRUE(impatient.done());
  EXPECT_FALSE(worker.done());

  // The clock moves on to 10 s, where the worker throws. wait() hands the failure back inside the
  // result instead of rethrowing it.
  auto result = loop.run(worker.wait());
  EXPECT_EQ(result.outcome, Task::Outcome::failed);
  EXPECT_TRUE(result.failure);
  // Waiting on a task that has ended returns at once.
  EXPECT_EQ(loop.run(worker.wait()).outcome, Task::Outcome::failed);
}

}  // namespace
}  // namespace quavir_agent::async
