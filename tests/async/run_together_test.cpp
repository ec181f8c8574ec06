/*
 * Runs batches of handlers through run_together on a virtual clock and checks when the caller
 * resumes, which failure it sees and what happens to the remaining handlers. Two factories build
 * the handlers: one returns a coroutine that sleeps, the other does its work inside the call. Both
 * append to a shared Log, so a single vector records start order, end order and end times
 * together. The tests then drive the loop with run() or advance() and compare the whole Log or the
 * failure that came out.
 */
#include "async/run_together.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/timing.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::async {
namespace {

using testing::VirtualLoop;
using Log = std::vector<std::string>;

// Seconds since the test began: a default VirtualLoop starts its clock at 1000, so a reading of
// 1003 gives 3.
double elapsed() {
  return testing::seconds_of(monotonic()) - 1000.0;
}

// A handler that returns pending work: notes its start, waits, then ends or fails.
std::function<Pending()> pending(Log& log, std::string name, double delay, bool fail = false) {
  // The inner lambda captures nothing and takes its values as parameters, because a coroutine
  // copies parameters into its frame but reaches captures through the lambda object, which is gone
  // by the first resume. The Log is held by reference and must outlive the work.
  return [&log, name, delay, fail]() -> Pending {
    return [](Log& l, std::string n, double d, bool f) -> Awaitable<void> {
      l.push_back(n + " start");
      co_await sleep(async::Seconds(d));
      if (f) {
        // The cast truncates, so the delays in these tests are whole seconds to give exact stamps.
        l.push_back(n + " fails@" + std::to_string(static_cast<int>(elapsed())));
        throw std::runtime_error(n);
      }
      l.push_back(n + " done@" + std::to_string(static_cast<int>(elapsed())));
    }(log, name, delay, fail);
  };
}

// A handler that finishes at once.
std::function<Pending()> immediate(Log& log, std::string name, bool fail = false) {
  return [&log, name, fail]() -> Pending {
    log.push_back(name);
    if (fail) {
      throw std::runtime_error(name);
    }
    // An empty Pending means nothing is left to wait for.
    return std::nullopt;
  };
}

std::string failure_message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

TEST(RunTogether, MixedHandlersStartInOrderAndTheCallerWaitsForTheLast) {
  VirtualLoop loop;
  Log log;
  std::vector<std::function<Pending()>> handlers{pending(log, "slow", 3.0), immediate(log, "sync"),
                                                 pending(log, "quick", 1.0)};
  loop.run([](std::vector<std::function<Pending()>> h, Log& l) -> Awaitable<void> {
    co_await run_together(std::move(h));
    l.push_back("caller@" + std::to_string(static_cast<int>(elapsed())));
  }(std::move(handlers), log));
  // "sync" sits between the two starts because each handler runs up to its first wait before the
  // next is called. The caller's stamp is 3, the longest delay, not 1.
  EXPECT_EQ(log,
            (Log{"slow start", "sync", "quick start", "quick done@1", "slow done@3", "caller@3"}));
}

TEST(RunTogether, FirstFailureReachesTheCallerAtOnceAndTheOthersRunOn) {
  VirtualLoop loop;
  Log log;
  std::vector<std::function<Pending()>> handlers{pending(log, "first", 1.0, true),
                                                 pending(log, "second", 2.0, true),
                                                 pending(log, "third", 3.0)};
  std::exception_ptr caller_failure;
  double failed_at = -1;
  // Spawned rather than run, so the clock can go on past the failure and the callback can note the
  // moment it arrived.
  loop.spawn(run_together(std::move(handlers)), [&](const Task::Result& r) {
    caller_failure = r.failure;
    failed_at = elapsed();
  });
  // Ten seconds covers all three delays, so the entries at 2 and 3 seconds show that the others
  // outlived the failure at 1.
  loop.advance(10.0);
  ASSERT_TRUE(caller_failure);
  EXPECT_EQ(failure_message(caller_failure), "first");
  EXPECT_DOUBLE_EQ(failed_at, 1.0);
  EXPECT_EQ(log, (Log{"first start", "second start", "third start", "first fails@1",
                      "second fails@2", "third done@3"}));
}

TEST(RunTogether, FailureThatHappensFirstInTimeWinsOverListOrder) {
  VirtualLoop loop;
  Log log;
  // The handler listed first fails at 2 s and the second at 1 s, so picking by list position would
  // give "late".
  std::vector<std::function<Pending()>> handlers{pending(log, "late", 2.0, true),
                                                 pending(log, "early", 1.0, true)};
  try {
    loop.run(run_together(std::move(handlers)));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "early");
  }
}

TEST(RunTogether, SynchronousFailureDoesNotStopTheRest) {
  VirtualLoop loop;
  Log log;
  std::vector<std::function<Pending()>> handlers{
      immediate(log, "broken", true), immediate(log, "fine"), pending(log, "later", 1.0)};
  EXPECT_THROW(loop.run(run_together(std::move(handlers))), std::runtime_error);
  // The failure ends run() while "later" still sleeps; its entry at 1 s appears because the clock
  // is moved on here.
  loop.advance(2.0);
  EXPECT_EQ(log, (Log{"broken", "fine", "later start", "later done@1"}));
}

TEST(RunTogether, CancellingTheCallerCancelsTheHandlersStillRunning) {
  VirtualLoop loop;
  Log log;
  std::vector<std::function<Pending()>> handlers{pending(log, "short", 1.0),
                                                 pending(log, "long", 10.0)};
  Task::Result caller_result;
  auto caller = loop.spawn(run_together(std::move(handlers)),
                           [&](const Task::Result& r) { caller_result = r; });
  // At 2 s "short" has ended and "long" has 8 s to go, so the cancel meets one handler of each
  // kind.
  loop.advance(2.0);
  caller.cancel();
  // Passes the 10 s mark at which "long" would have logged its end; the missing entry proves it
  // was cancelled.
  loop.advance(20.0);
  EXPECT_EQ(caller_result.outcome, Task::Outcome::cancelled);
  EXPECT_EQ(log, (Log{"short start", "long start", "short done@1"}));
}

TEST(RunTogether, WorkThatEndsWithoutWaitingDoesNotEndTheWaitForTheRest) {
  VirtualLoop loop;
  Log log;
  // This coroutine ends in its first step without suspending, so its end can be reported while the
  // batch is still being started. A count of running work that touches zero at that point must not
  // release the caller.
  auto at_once = [&log]() -> Pending {
    return [](Log& l) -> Awaitable<void> {
      l.push_back("at once");
      co_return;
    }(log);
  };
  std::vector<std::function<Pending()>> handlers{at_once, pending(log, "slow", 2.0)};
  loop.run([](std::vector<std::function<Pending()>> h, Log& l) -> Awaitable<void> {
    co_await run_together(std::move(h));
    l.push_back("caller@" + std::to_string(static_cast<int>(elapsed())));
  }(std::move(handlers), log));
  EXPECT_EQ(log, (Log{"at once", "slow start", "slow done@2", "caller@2"}));
}

TEST(RunTogether, EmptyBatchReturnsAtOnce) {
  VirtualLoop loop;
  const double start = loop.now();
  loop.run(run_together(std::vector<std::function<Pending()>>{}));
  EXPECT_DOUBLE_EQ(loop.now(), start);
}

}  // namespace
}  // namespace quavir_agent::async
