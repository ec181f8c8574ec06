/*
 * Checks the handover between the loop and other threads: run_on sends a job to a thread pool and
 * resumes the waiting coroutine on the loop, and post_to brings work from another thread to it.
 * The jobs here are real threads that virtual time does not control, so the tests order events
 * with promises, atomics and joins. Much of the care goes into endings out of order: a waiter
 * cancelled before its job ends, a loop destroyed first, and a job that never runs.
 */
#include "async/worker.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/timing.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::async {
namespace {

using testing::VirtualLoop;

TEST(RunOn, ResultComputedOnTheWorkerResumesOnTheLoop) {
  VirtualLoop loop;
  asio::thread_pool pool(1);
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  std::thread::id resumed_on;
  const int value = loop.run(
      [](asio::thread_pool& p, std::thread::id& job, std::thread::id& resumed) -> Awaitable<int> {
        auto compute = [&job] {
          job = std::this_thread::get_id();
          return 41 + 1;
        };
        // The coroutine suspends here while the pool thread computes; the thread ids noted on both
        // sides show where each part ran.
        int v = co_await run_on(p.get_executor(), std::move(compute));
        resumed = std::this_thread::get_id();
        co_return v;
      }(pool, job_thread, resumed_on));
  EXPECT_EQ(value, 42);
  EXPECT_NE(job_thread, loop_thread);
  EXPECT_EQ(resumed_on, loop_thread);
}

TEST(RunOn, JobFailureReachesTheWaiter) {
  VirtualLoop loop;
  asio::thread_pool pool(1);
  // The exception is thrown on the pool's thread and has to be carried across to come out of run()
  // on this one.
  EXPECT_THROW(loop.run(run_on(pool.get_executor(), std::function<void()>([] {
                                 throw std::runtime_error("probe failed");
                               }))),
               std::runtime_error);
}

TEST(RunOn, CancelledWaiterEndsAtOnceAndTheLateResultIsDropped) {
  VirtualLoop loop;
  asio::thread_pool pool(1);
  std::promise<void> release;
  // A shared future can be copied, so the job keeps its own copy and does not depend on the
  // coroutine's frame, which ends with the cancel.
  auto gate = release.get_future().share();
  std::atomic<bool> job_ended{false};
  bool resumed_normally = false;
  Task::Result result;
  auto waiter = loop.spawn(
      [](asio::thread_pool& p, std::shared_future<void> g, std::atomic<bool>& ended,
         bool& resumed) -> Awaitable<void> {
        auto job = [g, &ended] {
          g.wait();
          ended = true;
          return 1;
        };
        co_await run_on(p.get_executor(), std::move(job));
        resumed = true;
      }(pool, gate, job_ended, resumed_normally),
      [&](const Task::Result& r) { result = r; });
  // Hands the job to the pool before the cancel. The closed gate keeps it from completing, so the
  // waiter is certain to be still waiting.
  loop.run_ready();

  waiter.cancel();
  loop.run_ready();
  EXPECT_TRUE(waiter.done());
  EXPECT_EQ(result.outcome, Task::Outcome::cancelled);

  // The gate must open before join(), which would otherwise block forever on the waiting job.
  // After the join, the late result has been sent and the next run_ready() can meet it.
  release.set_value();
  pool.join();
  loop.run_ready();  // the late result arrives and goes nowhere
  EXPECT_TRUE(job_ended);
  EXPECT_FALSE(resumed_normally);
}

// Blocks on the worker until released.
Awaitable<void> wait_for_release(asio::thread_pool& pool, std::atomic<bool>& started,
                                 std::atomic<bool>& release) {
  // The captures refer to the caller's atomics, not to this coroutine's frame, so the job may go
  // on using them after the wait is cancelled.
  std::function<void()> job = [&started, &release] {
    started = true;
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  co_await run_on(pool.get_executor(), std::move(job));
}

TEST(RunOn, CancelledWaitLetsGoOfTheLoop) {
  asio::thread_pool pool(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  {
    // A plain io_context, because its run() returns once no work is outstanding, and that is what
    // shows whether a cancelled wait still holds the loop.
    asio::io_context loop;
    auto task = Task::start(loop.get_executor(), wait_for_release(pool, started, release));
    auto cancel_once_started = [&] {
      while (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Posted rather than called directly, so the task is touched on the thread that runs the
      // loop.
      asio::post(loop, [&task] { task.cancel(); });
    };
    std::thread canceller(cancel_once_started);
    loop.run();  // returns although the job still runs: nobody waits for it any more
    canceller.join();
    EXPECT_TRUE(task.done());
    EXPECT_FALSE(release);
  }  // the loop is gone before the job ends
  // Set after the loop's scope has closed, so the job ends with no loop left to report to. Without
  // it the join below would never return.
  release = true;
  pool.join();  // the late end touches nothing of the loop
}

TEST(RunOn, JobThatNeverRunsEndsTheWait) {
  VirtualLoop loop;
  auto pool = std::make_unique<asio::thread_pool>(1);
  // Stopped before anything is queued, so the pool's thread does not pick the job up and it stays
  // in the queue until the pool is destroyed.
  pool->stop();
  Task::Result result;
  loop.spawn(run_on(pool->get_executor(), std::function<void()>([] {})),
             [&](const Task::Result& r) { result = r; });
  loop.run_ready();
  pool.reset();  // the queued job is destroyed without running
  loop.run_until([&] { return result.failure != nullptr; }, 1.0);
  // The waiter gets a cancellation error, yet the outcome is failed because nobody cancelled the
  // task itself.
  EXPECT_EQ(result.outcome, Task::Outcome::failed);
  EXPECT_TRUE(is_cancellation(result.failure));
}

TEST(PostTo, WorkFromAnotherThreadRunsOnTheLoopThread) {
  VirtualLoop loop;
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::thread::id ran_on;
  // Counts as outstanding work, so the context does not stop for lack of it.
  auto guard = asio::make_work_guard(loop.context());
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      post_to(loop.executor(), [&] {
        // A plain variable will do: the callbacks run one after another on the loop's thread, and
        // this test reads it there too.
        ran_on = std::this_thread::get_id();
        ++ran;
      });
    }
  });
  other.join();
  loop.run_ready();
  EXPECT_EQ(ran, 100);
  EXPECT_EQ(ran_on, loop_thread);
}

}  // namespace
}  // namespace quavir_agent::async
