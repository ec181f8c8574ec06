#include "async/event.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "async/timing.hpp"
#include "async/waiter_queue.hpp"

namespace quavir_agent::async {

struct Event::State {
  bool flag = false;
  detail::WaiterQueue<> waiters;
};

Event::Event() : state_(std::make_unique<State>()) {}
Event::~Event() = default;

void Event::set() {
  state_->flag = true;
  state_->waiters.complete_all({});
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

Awaitable<bool> Event::wait_for(Seconds seconds) {
  if (state_->flag) {
    co_return true;  // no timer needed
  }
  bool in_time = true;
  try {
    co_await with_timeout(wait(), seconds);
  } catch (const TimeoutError&) {
    in_time = false;
  }
  co_return in_time;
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
