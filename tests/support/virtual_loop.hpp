#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "async/asio.hpp"
#include "async/task.hpp"
#include "async/virtual_time.hpp"

namespace quavir_agent::testing {

/// A time on the monotonic clock in seconds, as the tests count it (VirtualLoop::now()).
inline double seconds_of(async::TimePoint time) {
  return async::Seconds(time.time_since_epoch()).count();
}

/// The time on the monotonic clock that is `seconds` in the tests' count.
inline async::TimePoint time_at(double seconds) {
  return async::TimePoint(async::to_duration(async::Seconds(seconds)));
}

/// An event loop on virtual time for tests.
///
/// While it lives, the process clock is virtual and stands still; the loop runs only what is
/// ready, and the test moves the clock. Minutes of protocol time pass in microseconds, the same
/// way every time.
class VirtualLoop {
 public:
  /// Thrown when a run cannot progress: nothing ready, no timer pending, no outside work running.
  class Stalled : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  explicit VirtualLoop(double start_seconds = 1000.0);
  ~VirtualLoop();

  asio::io_context& context() { return context_; }
  async::Executor executor() { return context_.get_executor(); }

  /// Seconds on the virtual clock.
  double now() const;

  /// Runs every handler that is ready, without moving the clock.
  void run_ready();

  /// Moves the clock forward by `seconds`, stopping at each timer deadline on the way to run what
  /// became ready.
  void advance(double seconds);

  /// Moves the clock forward by `seconds` at once, as a computer waking from sleep finds it: every
  /// timer whose deadline was passed is due together, none ran on the way.
  void jump(double seconds);

  /// Runs until `done()` is true: runs what is ready, waits (in real time) for outside work, and
  /// otherwise jumps the clock to the next deadline. Throws Stalled when nothing can progress or
  /// when more than `max_seconds` of virtual time would pass.
  void run_until(const std::function<bool()>& done, double max_seconds = 1e7);

  /// Starts `work` as a background task on this loop.
  async::Task spawn(async::Awaitable<void> work, async::Task::Callback on_done = {}) {
    return async::Task::start(executor(), std::move(work), std::move(on_done));
  }

  /// Runs `work` to its end (see run_until) and returns its result or throws its failure.
  template <class T>
  T run(async::Awaitable<T> work, double max_seconds = 1e7) {
    std::optional<T> result;
    run_void(store(std::move(work), result), max_seconds);
    return std::move(*result);
  }

  void run(async::Awaitable<void> work, double max_seconds = 1e7) {
    run_void(std::move(work), max_seconds);
  }

 private:
  // Runs what is ready; returns how many handlers ran.
  std::size_t run_ready_counted();

  template <class T>
  static async::Awaitable<void> store(async::Awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
  }
  void run_void(async::Awaitable<void> work, double max_seconds);

  // The clock must outlive the loop: destroying the loop ends pending waits.
  async::VirtualTime time_;
  asio::io_context context_;
};

}  // namespace quavir_agent::testing
