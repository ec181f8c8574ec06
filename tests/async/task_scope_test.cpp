#include "async/task_scope.hpp"

#include <gtest/gtest.h>

#include "async/event.hpp"
#include "async/timing.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::async {
namespace {

using testing::VirtualLoop;

// Sleeps `seconds`, then notes that it finished.
Awaitable<void> nap(double seconds, int& finished) {
  co_await sleep(async::Seconds(seconds));
  ++finished;
}

TEST(TaskScope, CloseCancelsWhatIsLeftAndWaitsForIt) {
  VirtualLoop loop;
  TaskScope scope(loop.executor());
  int finished = 0;
  std::vector<Task::Outcome> outcomes;
  auto note = [&](const Task::Result& r) { outcomes.push_back(r.outcome); };
  scope.spawn(nap(1.0, finished), note);
  scope.spawn(nap(100.0, finished), note);
  loop.advance(2.0);
  EXPECT_EQ(scope.running(), 1u);
  const double before = loop.now();
  loop.run(scope.close());
  EXPECT_DOUBLE_EQ(loop.now(), before);  // no waiting out the sleep
  EXPECT_EQ(scope.running(), 0u);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(outcomes,
            (std::vector<Task::Outcome>{Task::Outcome::finished, Task::Outcome::cancelled}));
  // The scope takes work again afterwards.
  scope.spawn(nap(1.0, finished));
  loop.advance(1.0);
  EXPECT_EQ(finished, 2);
}

// Cancels itself, then closes the scope the way a shutdown path does: the close still cancels
// and waits for the children, whose clean-up needs a turn of the loop.
Awaitable<void> close_when_cancelled(TaskScope& scope, Task& self, bool& closed) {
  self.cancel();
  co_await asio::this_coro::reset_cancellation_state();
  co_await scope.close();
  closed = true;
}

TEST(TaskScope, CloseRunsToItsEndInACancelledCoroutine) {
  VirtualLoop loop;
  TaskScope scope(loop.executor());
  int finished = 0;
  bool child_cleaned_up = false;
  auto child = [](bool& cleaned) -> Awaitable<void> {
    struct Cleanup {
      bool& flag;
      ~Cleanup() { flag = true; }
    } cleanup{cleaned};
    co_await sleep(async::Seconds(100.0));
  };
  scope.spawn(child(child_cleaned_up));
  scope.spawn(nap(100.0, finished));
  bool closed = false;
  Task closer;
  closer = loop.spawn(close_when_cancelled(scope, closer, closed));
  loop.run_until([&] { return closer.done(); }, 1.0);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(child_cleaned_up);
  EXPECT_EQ(scope.running(), 0u);
}

TEST(TaskScope, NothingStartsWhileTheScopeCloses) {
  VirtualLoop loop;
  TaskScope scope(loop.executor());
  int finished = 0;
  std::optional<Task::Outcome> refused;
  // A child whose clean-up tries to start more work in the scope.
  scope.spawn([](TaskScope& s, int& f, std::optional<Task::Outcome>& out) -> Awaitable<void> {
    struct Respawn {
      TaskScope& scope;
      int& finished;
      std::optional<Task::Outcome>& out;
      ~Respawn() {
        scope.spawn(nap(1.0, finished), [this](const Task::Result& r) { out = r.outcome; });
      }
    } respawn{s, f, out};
    co_await sleep(async::Seconds(100.0));
  }(scope, finished, refused));
  loop.run(scope.close());
  EXPECT_EQ(refused, Task::Outcome::cancelled);
  EXPECT_EQ(scope.running(), 0u);
  loop.advance(5.0);
  EXPECT_EQ(finished, 0);
}

TEST(TaskScope, JoinWaitsWithoutCancelling) {
  VirtualLoop loop;
  TaskScope scope(loop.executor());
  int finished = 0;
  scope.spawn(nap(3.0, finished));
  scope.spawn(nap(5.0, finished));
  loop.run(scope.join());
  EXPECT_EQ(finished, 2);
  EXPECT_DOUBLE_EQ(loop.now(), 1005.0);
  loop.run(scope.join());  // nothing running: returns at once
}

// Reads the handle during its first step.
Awaitable<void> look_at(const Task& handle, bool& valid_at_first_step) {
  valid_at_first_step = handle.valid() && !handle.done();
  co_return;
}

TEST(TaskScope, HandleIsInPlaceBeforeTheFirstStep) {
  VirtualLoop loop;
  TaskScope scope(loop.executor());
  Task handle;
  bool valid = false;
  loop.run([](TaskScope& s, Task& h, bool& v) -> Awaitable<void> {
    s.spawn(look_at(h, v), {}, &h);  // from the loop's thread: the first step runs at once
    co_return;
  }(scope, handle, valid));
  EXPECT_TRUE(valid);
  EXPECT_TRUE(handle.done());
}

#ifndef NDEBUG
TEST(TaskScopeDeathTest, DestroyingAScopeWithRunningWorkIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        VirtualLoop loop;
        int finished = 0;
        {
          TaskScope scope(loop.executor());
          scope.spawn(nap(10.0, finished));
        }
      },
      "destroyed while its work still ran");
}
#endif

}  // namespace
}  // namespace quavir_agent::async
