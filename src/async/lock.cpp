#include "async/lock.hpp"

#include "async/waiter_queue.hpp"

namespace quavir_agent::async {

struct Lock::Guard::State {
  bool locked = false;
  // A waiter's completion carries its guard, so a guard that nobody takes still unlocks.
  detail::WaiterQueue<Guard> waiters;
};

Lock::Guard& Lock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Lock::Guard::~Guard() {
  release();
}

void Lock::Guard::release() {
  auto state = std::move(state_);
  if (!state) {
    return;
  }
  if (state->waiters.empty()) {
    state->locked = false;
  } else {
    // The lock passes straight to the oldest waiter and stays taken.
    state->waiters.complete_front({}, Guard(state));
  }
}

Lock::Lock() : state_(std::make_shared<Guard::State>()) {}
Lock::~Lock() = default;

bool Lock::locked() const {
  return state_->locked;
}

Awaitable<Lock::Guard> Lock::acquire() {
  if (!state_->locked && state_->waiters.empty()) {
    state_->locked = true;
    co_return Guard(state_);
  }
  auto enqueue = [state = state_](auto handler) { state->waiters.push(std::move(handler)); };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, Guard)>(
      std::move(enqueue), asio::use_awaitable);
}

}  // namespace quavir_agent::async
