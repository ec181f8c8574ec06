#include "async/event.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "async/timing.hpp"
#include "async/waiter_queue.hpp"

namespace quavir_agent::async {

namespace {

// A wait with a time limit: its own timer, which a set() cancels.
struct TimedWaiter {
  Timer* timer;
  bool signalled = false;
};

}  // namespace

struct Event::State {
  bool flag = false;
  detail::WaiterQueue<> waiters;
  std::vector<TimedWaiter*> timed;
};

Event::Event() : state_(std::make_unique<State>()) {}
Event::~Event() = default;

void Event::set() {
  state_->flag = true;
  state_->waiters.complete_all({});
  for (auto* waiter : state_->timed) {
    waiter->signalled = true;
    waiter->timer->cancel();
  }
}

void Event::clear() {
  state_->flag = false;
}

bool Event::is_set() const {
  return state_->flag;
}

Awaitable<void> Event::wait() {
  if (state_->flag) {
    co_return;
  }
  auto enqueue = [state = state_.get()](auto handler) { state->waiters.push(std::move(handler)); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(enqueue), asio::use_awaitable);
}

// A time limit that passes is the expected end of this wait, not a failure: it ends by the timer's
// own completion, with no exception on either path.
Awaitable<bool> Event::wait_for(Seconds seconds) {
  if (state_->flag) {
    co_return true;  // no timer needed
  }
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(to_duration(seconds));
  detail::DeadlineRegistration registration(timer.expiry());
  TimedWaiter waiter{&timer};
  state_->timed.push_back(&waiter);
  struct Queued {
    std::vector<TimedWaiter*>& timed;
    TimedWaiter* waiter;
    ~Queued() { timed.erase(std::find(timed.begin(), timed.end(), waiter)); }
  } queued{state_->timed, &waiter};
  const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter.signalled) {
    co_return true;
  }
  if (ec == asio::error::operation_aborted) {
    throw_cancelled();  // the caller itself was cancelled
  }
  co_return false;
}

Awaitable<bool> unless_set(Awaitable<void> op, Event& flag) {
  if (flag.is_set()) {
    co_return false;
  }
  auto ex = co_await asio::this_coro::executor;
  auto [order, failure, flag_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred),
          asio::co_spawn(ex, flag.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return true;
  }
  if (flag_failure) {
    std::rethrow_exception(flag_failure);  // the caller itself was cancelled
  }
  if (failure && !is_cancellation(failure)) {
    std::rethrow_exception(failure);
  }
  co_return false;
}

}  // namespace quavir_agent::async
