/*
 * Checks that Lock serves its waiters in order and that ownership survives release, cancellation,
 * failure and moves of the guard. Most tests queue coroutines behind a holder on a virtual loop,
 * release or cancel, and compare a log of who got the lock and when. Many end by checking that the
 * lock is free, which would show a guard lost on the way.
 */
#include "async/lock.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/timing.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::async {
namespace {

using testing::VirtualLoop;

// Takes the lock, notes when it got it, holds it for `hold` seconds.
Awaitable<void> hold_lock(Lock& lock, std::string name, double hold,
                          std::vector<std::string>& log) {
  // The guard lives in the coroutine's frame, so the lock is released on a normal end, an
  // exception or a cancellation alike, after the "out" entry is logged.
  auto guard = co_await lock.acquire();
  // Times are logged as whole seconds after 1000, the clock's reading when a test starts: a lock
  // obtained at 1002 by b gives "b@2".
  log.push_back(name + "@" +
                std::to_string(static_cast<int>(testing::seconds_of(monotonic()) - 1000.0)));
  co_await sleep(async::Seconds(hold));
  log.push_back(name + " out");
}

TEST(Lock, WaitersAreServedFirstComeFirstServedWithoutOverlap) {
  VirtualLoop loop;
  Lock lock;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) {
    loop.spawn(hold_lock(lock, name, 2.0, log));
  }
  // Three holds of 2 s back to back start at 0, 2 and 4 and end at 6, well within the 10 s.
  loop.advance(10.0);
  EXPECT_EQ(log, (std::vector<std::string>{"a@0", "a out", "b@2", "b out", "c@4", "c out"}));
  EXPECT_FALSE(lock.locked());
}

TEST(Lock, ReleaseHandsTheLockToTheOldestWaiterNotToANewcomer) {
  VirtualLoop loop;
  Lock lock;
  std::vector<std::string> log;
  auto first = loop.run(lock.acquire());
  loop.spawn(hold_lock(lock, "queued", 1.0, log));
  loop.run_ready();

  first.release();
  // The lock is already the queued waiter's, so a newcomer in the same turn must queue behind it.
  EXPECT_TRUE(lock.locked());
  loop.spawn(hold_lock(lock, "newcomer", 1.0, log));
  loop.advance(5.0);
  EXPECT_EQ(log,
            (std::vector<std::string>{"queued@0", "queued out", "newcomer@1", "newcomer out"}));
}

TEST(Lock, CancelledQueuedWaiterNeitherTakesNorLeaksTheLock) {
  VirtualLoop loop;
  Lock lock;
  std::vector<std::string> log;
  auto holder = loop.run(lock.acquire());
  Task::Result cancelled_result;
  auto cancelled = loop.spawn(hold_lock(lock, "cancelled", 1.0, log),
                              [&](const Task::Result& r) { cancelled_result = r; });
  loop.spawn(hold_lock(lock, "next", 1.0, log));
  loop.run_ready();

  cancelled.cancel();
  loop.run_ready();
  EXPECT_TRUE(cancelled.done());
  EXPECT_EQ(cancelled_result.outcome, Task::Outcome::cancelled);

  // The release must pass over the cancelled entry: "next" gets the lock at 0 because the clock
  // has not moved.
  holder.release();
  loop.advance(5.0);
  EXPECT_EQ(log, (std::vector<std::string>{"next@0", "next out"}));
  EXPECT_FALSE(lock.locked());
}

TEST(Lock, WaiterCancelledAfterTheHandOverReleasesTheLockItWasGiven) {
  VirtualLoop loop;
  Lock lock;
  std::vector<std::string> log;
  auto holder = loop.run(lock.acquire());
  auto waiter = loop.spawn(hold_lock(lock, "waiter", 1.0, log));
  loop.run_ready();

  // Hand-over and cancellation in the same turn: the guard is already on its way to the waiter.
  holder.release();
  // No run_ready() between release and cancel: it would let the waiter resume with its guard, and
  // the case tested here would not arise.
  waiter.cancel();
  loop.run_ready();

  EXPECT_TRUE(waiter.done());
  EXPECT_FALSE(lock.locked());
  auto again = loop.run(lock.acquire());
  EXPECT_TRUE(again.owns_lock());
}

TEST(Lock, ReleasedWhenTheHolderFails) {
  VirtualLoop loop;
  Lock lock;
  EXPECT_THROW(loop.run([](Lock& l) -> Awaitable<void> {
    auto guard = co_await l.acquire();
    co_await sleep(async::Seconds(1.0));
    throw std::runtime_error("holder failed");
  }(lock)),
               std::runtime_error);
  EXPECT_FALSE(lock.locked());
}

TEST(Lock, IsNotReentrant) {
  VirtualLoop loop;
  Lock lock;
  // The inner acquire waits for a lock its own coroutine holds, so only the 5 s limit ends it. The
  // TimeoutError then unwinds the outer guard, and the lock must end up free, not passed to the
  // abandoned request.
  EXPECT_THROW(loop.run([](Lock& l) -> Awaitable<void> {
    auto outer = co_await l.acquire();
    co_await with_timeout(l.acquire(), async::Seconds(5.0));
  }(lock)),
               TimeoutError);
  EXPECT_FALSE(lock.locked());
}

TEST(Lock, MovedGuardReleasesOnce) {
  VirtualLoop loop;
  Lock lock;
  auto guard = loop.run(lock.acquire());
  Lock::Guard moved = std::move(guard);
  EXPECT_FALSE(guard.owns_lock());
  guard.release();  // nothing to release
  EXPECT_TRUE(lock.locked());
  moved.release();
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace quavir_agent::async
