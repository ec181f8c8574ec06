#include "async/timing.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "async/clock.hpp"

namespace quavir_agent::async {

Awaitable<void> sleep(Seconds seconds) {
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(to_duration(seconds));
  detail::DeadlineRegistration registration(timer.expiry());
  co_await timer.async_wait(asio::use_awaitable);
}

Cadence::Cadence(TimePoint start, Seconds period) noexcept
    : start_(start), period_(period > Seconds::zero() ? period : Seconds(1.0)) {}

Seconds Cadence::wait(TimePoint began, TimePoint now) const noexcept {
  // The first step a period after `began`, give or take a quarter of a period (at most a second):
  // a run that began late for its step (a busy loop) keeps to the steps, and one that began off
  // them (after a back-off) joins them again. Counted from the start.
  const double period = period_.count();
  const double due = Seconds(began - start_).count() + period - std::min(1.0, period / 4.0);
  const double at = Seconds(now - start_).count();
  const double step = std::max({0.0, std::ceil(due / period), std::ceil(at / period)});
  return Seconds(std::max(0.0, step * period - at));
}

TimePoint grid_step_before(TimePoint t) noexcept {
  const auto grid = to_duration(STEPS_GRID_S);
  auto since_zero = t.time_since_epoch() % grid;
  if (since_zero < Clock::duration::zero()) {
    since_zero += grid;
  }
  return t - since_zero;
}

Awaitable<void> with_timeout(Awaitable<void> op, Seconds seconds) {
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex);
  timer.expires_after(to_duration(seconds));
  detail::DeadlineRegistration registration(timer.expiry());

  // A parallel group rather than `op || timer`: the latter drops op's failure when the timer
  // branch completes later. The group waits for both, so the cancelled op has ended on return.
  auto [order, failure, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  if (order[0] == 0) {
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return;
  }
  if (failure && !is_cancellation(failure)) {
    std::rethrow_exception(failure);
  }
  if (timer_ec == asio::error::operation_aborted) {
    throw_cancelled();  // the caller itself was cancelled
  }
  throw TimeoutError();
}

Awaitable<std::exception_ptr> attempt(Awaitable<void> op) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow_if_cancellation(failure);
  co_return failure;
}

bool is_cancellation(const std::exception_ptr& failure) noexcept {
  if (!failure) {
    return false;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrow_if_cancellation(const std::exception_ptr& failure) {
  if (is_cancellation(failure)) {
    std::rethrow_exception(failure);
  }
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace quavir_agent::async
