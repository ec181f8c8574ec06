#include "async/clock.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include <time.h>

#include "async/virtual_time.hpp"

namespace quavir_agent::async {
namespace {

struct VirtualState {
  std::atomic<bool> active{false};
  std::atomic<std::int64_t> now_ns{0};
  std::atomic<int> external{0};
  mutable std::mutex mutex;
  std::multiset<std::int64_t> deadlines;  // guarded by mutex
};

VirtualState& state() {
  static VirtualState s;
  return s;
}

// A clock that goes on counting while the computer sleeps, so that after a wake every age (the
// cloud status's staleness above all) and every deadline is as old as it really is; never set
// back or forward with the wall clock. Linux's steady clock (CLOCK_MONOTONIC) and macOS's
// (CLOCK_MONOTONIC_RAW) stop during sleep; Windows's counter goes on.
std::int64_t real_now_ns() {
#if defined(__linux__) || defined(__APPLE__)
#if defined(__linux__)
  constexpr clockid_t counting_sleep = CLOCK_BOOTTIME;
#else
  constexpr clockid_t counting_sleep = CLOCK_MONOTONIC;
#endif
  timespec ts{};
  if (::clock_gettime(counting_sleep, &ts) == 0) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
#endif
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  auto& s = state();
  const auto ns = s.active.load(std::memory_order_acquire)
                      ? s.now_ns.load(std::memory_order_acquire)
                      : real_now_ns();
  return time_point(duration(ns));
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  if (state().active.load(std::memory_order_acquire)) {
    return Clock::duration::zero();
  }
  return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  return to_wait_duration(t - Clock::now());
}

TimePoint monotonic() noexcept {
  return Clock::now();
}

Clock::duration to_duration(Seconds span) noexcept {
  const double seconds = span.count();
  if (!(seconds > 0.0)) {
    return Clock::duration::zero();
  }
  constexpr double max_seconds = 1e9;  // about 31 years: far beyond any wait of the agent
  // Rounded up: a positive wait never becomes no wait at all. A loop that waits for "20 s minus
  // what has passed" may be left a remainder far below a nanosecond by floating point; rounded
  // down it would wait nothing, compute the same remainder, and spin while the clock stands
  // (for ever on a virtual clock).
  return std::chrono::ceil<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, max_seconds)));
}

namespace detail {

DeadlineRegistration::DeadlineRegistration(Clock::time_point deadline)
    : deadline_ns_(deadline.time_since_epoch().count()), registered_(false) {
  auto& s = state();
  if (s.active.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.mutex);
    s.deadlines.insert(deadline_ns_);
    registered_ = true;
  }
}

DeadlineRegistration::~DeadlineRegistration() {
  if (!registered_) {
    return;
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.deadlines.find(deadline_ns_); it != s.deadlines.end()) {
    s.deadlines.erase(it);
  }
}

ExternalWork::ExternalWork() {
  state().external.fetch_add(1, std::memory_order_acq_rel);
}
ExternalWork::~ExternalWork() {
  state().external.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace detail

VirtualTime::VirtualTime(Seconds start) {
  auto& s = state();
  bool expected = false;
  if (!s.active.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    throw std::logic_error("virtual time is already active");
  }
  s.now_ns.store(to_duration(start).count(), std::memory_order_release);
  std::lock_guard lock(s.mutex);
  s.deadlines.clear();
}

VirtualTime::~VirtualTime() {
  auto& s = state();
  s.active.store(false, std::memory_order_release);
  std::lock_guard lock(s.mutex);
  s.deadlines.clear();
}

Clock::time_point VirtualTime::now() const {
  return Clock::now();
}

void VirtualTime::advance_to(Clock::time_point t) {
  auto& s = state();
  const auto target = t.time_since_epoch().count();
  auto current = s.now_ns.load(std::memory_order_acquire);
  while (current < target &&
         !s.now_ns.compare_exchange_weak(current, target, std::memory_order_acq_rel)) {
  }
}

std::optional<Clock::time_point> VirtualTime::next_deadline() const {
  auto& s = state();
  const auto now_ns = s.now_ns.load(std::memory_order_acquire);
  std::lock_guard lock(s.mutex);
  auto it = s.deadlines.upper_bound(now_ns);
  if (it == s.deadlines.end()) {
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(*it));
}

bool VirtualTime::external_work_pending() const {
  return state().external.load(std::memory_order_acquire) > 0;
}

}  // namespace quavir_agent::async
