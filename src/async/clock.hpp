#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/basic_waitable_timer.hpp>

#include "util/seconds.hpp"

namespace quavir_agent::async {

/// The monotonic clock that every interval, deadline and age is read from.
///
/// It is a monotonic clock that also counts the time the computer sleeps (Linux's boot-time
/// clock, macOS's monotonic clock, std::chrono::steady_clock elsewhere), except while a
/// VirtualTime (virtual_time.hpp) is alive: then it reads the virtual time that a test moves by
/// hand, and timers never sleep.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

/// How long the reactor may block for a timer of Clock: the real remaining time, or nothing at
/// all under virtual time (a test polls the loop and moves the clock itself).
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

/// A span of time in seconds, fractions included.
using Seconds = util::Seconds;
/// An instant on the monotonic clock.
using TimePoint = Clock::time_point;

/// Now, on the monotonic clock.
TimePoint monotonic() noexcept;

/// Converts seconds to the clock's duration: negative and NaN become zero, huge values saturate,
/// and any positive value is at least one tick (rounded up).
Clock::duration to_duration(Seconds seconds) noexcept;

namespace detail {

/// Records a timer's deadline while a wait on it is pending, so that a virtual-time test can jump
/// straight to the next deadline. Does nothing under real time.
class DeadlineRegistration {
 public:
  explicit DeadlineRegistration(Clock::time_point deadline);
  ~DeadlineRegistration();
  DeadlineRegistration(const DeadlineRegistration&) = delete;
  DeadlineRegistration& operator=(const DeadlineRegistration&) = delete;

 private:
  std::int64_t deadline_ns_;
  bool registered_;
};

/// Marks work running outside the loop (a worker-thread job) for its lifetime; a virtual-time test
/// waits for it in real time instead of jumping the clock.
class ExternalWork {
 public:
  ExternalWork();
  ~ExternalWork();
  ExternalWork(const ExternalWork&) = delete;
  ExternalWork& operator=(const ExternalWork&) = delete;
};

}  // namespace detail
}  // namespace quavir_agent::async
