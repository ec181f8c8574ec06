#pragma once

#include <optional>
#include <stdexcept>
#include <utility>

#include "async/asio.hpp"
#include "async/clock.hpp"

namespace quavir_agent::async {

/// The failure of an operation that did not finish within its time limit.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("operation timed out") {}
};

/// Waits `seconds` on the monotonic clock (zero, negative and NaN: a turn of the loop).
/// Cancellation ends the wait with system_error(operation_aborted).
Awaitable<void> sleep(Seconds seconds);

/// The steps of a loop that runs at a fixed period: start + n × period, on the monotonic clock.
/// Loops that share their start, and whose periods are multiples of one another, come due at the
/// very same instants and so wake the process once between them. The next step is the first one a
/// period after the previous run began, give or take a quarter of a period (at most a second);
/// steps already passed (a long request, a computer that slept) are skipped, never made up for.
class Cadence {
 public:
  Cadence(TimePoint start, Seconds period) noexcept;
  /// The time from `now` until the next step after `began` (when the run that just ended began).
  Seconds wait(TimePoint began, TimePoint now) const noexcept;

 private:
  TimePoint start_;
  Seconds period_;
};

/// The grid of the process's periodic work: every 20 s of the monotonic clock, counted from its
/// zero.
inline constexpr Seconds STEPS_GRID_S{20.0};

/// The last step of the grid at or before `t`. Loops that count their steps from it, with periods
/// that are multiples or divisors of one another and of the grid's (the display's keepalive every
/// 20 s, the live-status poll every 5 s, the presence report every 25 s), come due at the same
/// instants whichever of them started first, and so wake the process once between them.
TimePoint grid_step_before(TimePoint t) noexcept;

/// Runs `op` with a time limit. When the limit passes first, `op` is cancelled and waited for; a
/// failure of its own (anything but the cancellation) is passed on, otherwise TimeoutError is
/// thrown. A failure of `op` always reaches the caller, however late the timer fires.
Awaitable<void> with_timeout(Awaitable<void> op, Seconds seconds);

namespace detail {
template <class T>
Awaitable<void> store_result(Awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

template <class T>
Awaitable<T> with_timeout(Awaitable<T> op, Seconds seconds) {
  std::optional<T> result;
  co_await with_timeout(detail::store_result(std::move(op), result), seconds);
  co_return std::move(*result);
}

/// Awaits `op` and gives its failure, or null when it succeeded: the idiom of code that handles
/// the failures of an operation. A cancellation is not the operation's failure: it is rethrown.
Awaitable<std::exception_ptr> attempt(Awaitable<void> op);

/// The same for an operation with a result, which is stored in `result` when it succeeds.
template <class T>
Awaitable<std::exception_ptr> attempt(Awaitable<T> op, std::optional<T>& result) {
  co_return co_await attempt(detail::store_result(std::move(op), result));
}

/// True when `failure` is the cancellation of an Asio wait (system_error operation_aborted).
bool is_cancellation(const std::exception_ptr& failure) noexcept;

/// Rethrows `failure` when it is a cancellation: the idiom of code that handles the failures of an
/// operation but must let its own cancellation through.
void rethrow_if_cancellation(const std::exception_ptr& failure);

/// The exception that a cancelled wait throws.
[[noreturn]] void throw_cancelled();

}  // namespace quavir_agent::async
