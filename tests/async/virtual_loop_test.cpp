/*
 * Checks the virtual clock that lets timer code run without real delays, along with the conversion
 * from seconds to clock ticks. Coroutines sleep on the loop and note the time at which they wake;
 * the tests move time with run(), advance() or jump() and compare those notes. advance() stops at
 * each deadline on the way, while jump() goes straight to the new time. The loop installs a
 * process-wide clock, so a test holds one loop at a time.
 */
#include "virtual_loop.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/timing.hpp"

namespace quavir_agent::async {
namespace {

using testing::VirtualLoop;

TEST(VirtualLoop, NineHundredSecondsPassWithoutRealWaiting) {
  VirtualLoop loop;
  const auto real_start = std::chrono::steady_clock::now();
  const double start = testing::seconds_of(monotonic());

  loop.run(sleep(async::Seconds(900.0)));

  EXPECT_DOUBLE_EQ(testing::seconds_of(monotonic()) - start, 900.0);
  // A real wait would take 900 s; anything near that means the timer slept for real.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(60));
}

TEST(VirtualLoop, AdvanceFiresTimersInDeadlineOrderAtTheirOwnTimes) {
  VirtualLoop loop;
  const double start = loop.now();
  std::vector<std::pair<int, double>> fired;
  // Started out of order, so the firing order can come from the deadlines alone and not from the
  // order of spawning.
  for (int delay : {3, 1, 2}) {
    loop.spawn([](int d, std::vector<std::pair<int, double>>& out) -> Awaitable<void> {
      co_await sleep(async::Seconds(d));
      out.emplace_back(d, testing::seconds_of(monotonic()));
    }(delay, fired));
  }

  // Stops between the second and third deadlines: two timers fire, each seeing its own time, and
  // the clock ends at the 2.5 s asked for, not at the last timer.
  loop.advance(2.5);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, start + 1.0));
  EXPECT_EQ(fired[1], std::make_pair(2, start + 2.0));
  EXPECT_DOUBLE_EQ(loop.now(), start + 2.5);

  loop.advance(0.5);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2], std::make_pair(3, start + 3.0));
}

// A wake from sleep: a loop that waits 20 s between rounds runs one round when the clock has
// jumped three hours, not the 540 it slept through.
TEST(VirtualLoop, JumpMakesEveryPassedDeadlineDueOnceAtTheNewTime) {
  VirtualLoop loop;
  const double start = loop.now();
  std::vector<double> rounds;
  loop.spawn([](std::vector<double>& out) -> Awaitable<void> {
    for (;;) {
      co_await sleep(async::Seconds(20.0));
      out.push_back(testing::seconds_of(monotonic()));
    }
  }(rounds));
  // Rounds run at 20 and 40, and the third sleep, due at 60, is 5 s old when the jump comes.
  loop.advance(45.0);
  ASSERT_EQ(rounds, (std::vector<double>{start + 20.0, start + 40.0}));

  // The clock goes from 45 to 10845 in one step. The sleep due at 60 wakes once, at 10845, and the
  // next is counted from there, so it is due at 10865.
  loop.jump(3 * 3600.0);
  EXPECT_EQ(rounds, (std::vector<double>{start + 20.0, start + 40.0, start + 45.0 + 3 * 3600.0}));
  loop.advance(20.0);
  EXPECT_EQ(rounds.size(), 4u);
  EXPECT_DOUBLE_EQ(rounds.back(), start + 65.0 + 3 * 3600.0);
}

TEST(VirtualLoop, ClockStandsStillUntilAdvanced) {
  VirtualLoop loop(50.0);
  EXPECT_DOUBLE_EQ(testing::seconds_of(monotonic()), 50.0);
  loop.run_ready();
  EXPECT_DOUBLE_EQ(testing::seconds_of(monotonic()), 50.0);
  loop.advance(0.25);
  EXPECT_DOUBLE_EQ(testing::seconds_of(monotonic()), 50.25);
}

TEST(VirtualLoop, RunThatCannotProgressReportsAStall) {
  VirtualLoop loop;
  Event never;
  // Nothing sets the event and no timer is pending, so no amount of virtual time could end the
  // wait; run() throws instead of hanging.
  EXPECT_THROW(loop.run(never.wait()), VirtualLoop::Stalled);
}

TEST(VirtualLoop, RunReturnsTheResultAndPassesFailuresOn) {
  VirtualLoop loop;
  EXPECT_EQ(loop.run([]() -> Awaitable<int> {
    co_await sleep(async::Seconds(1.0));
    co_return 42;
  }()),
            42);
  EXPECT_THROW(loop.run([]() -> Awaitable<void> {
    co_await sleep(async::Seconds(1.0));
    throw std::runtime_error("boom");
  }()),
               std::runtime_error);
}

TEST(VirtualLoop, OnlyOneVirtualClockAtATime) {
  VirtualLoop loop;
  // The second clock must throw before it replaces or resets anything, which the unchanged reading
  // below confirms.
  EXPECT_THROW(VirtualTime second, std::logic_error);
  EXPECT_DOUBLE_EQ(testing::seconds_of(monotonic()), 1000.0);  // the live one is untouched
}

TEST(Clock, ToDurationClampsOddValues) {
  // Negative and NaN waits both become zero, so odd input cannot reach a timer.
  EXPECT_EQ(to_duration(async::Seconds(-1.0)), Clock::duration::zero());
  EXPECT_EQ(to_duration(async::Seconds(std::nan(""))), Clock::duration::zero());
  EXPECT_EQ(to_duration(async::Seconds(0.5)), std::chrono::milliseconds(500));
  // What 20.0 - (1025.0 - 1005.0000000000001) leaves: a wait, however short, is never none.
  EXPECT_EQ(to_duration(async::Seconds(1.1e-13)), std::chrono::nanoseconds(1));
  // Fractions of a tick round up: 1.5 ns becomes 2, so a timer does not fire before its time.
  EXPECT_EQ(to_duration(async::Seconds(1.5e-9)), std::chrono::nanoseconds(2));
  // Far beyond what the tick count can hold; the result must stay a very long wait and not wrap
  // round to a short or negative one.
  EXPECT_GT(to_duration(async::Seconds(1e300)), std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace quavir_agent::async
