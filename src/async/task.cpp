#include "async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include "async/event.hpp"
#include "async/timing.hpp"

namespace quavir_agent::async {

struct Task::State {
  asio::cancellation_signal signal;
  bool cancel_requested = false;
  bool done = false;
  Result result;
  Event ended;
  Callback on_done;
};

Task Task::start(const Executor& ex, Awaitable<void> work, Callback on_done) {
  Task task;
  task.state_ = std::make_shared<State>();
  task.state_->on_done = std::move(on_done);
  auto finish = [state = task.state_](std::exception_ptr failure) {
    state->done = true;
    if (!failure) {
      state->result = {Outcome::finished, nullptr};
    } else if (state->cancel_requested && is_cancellation(failure)) {
      state->result = {Outcome::cancelled, nullptr};
    } else {
      state->result = {Outcome::failed, failure};
    }
    state->ended.set();
    if (auto callback = std::move(state->on_done)) {
      callback(state->result);
    }
  };
  asio::co_spawn(ex, std::move(work),
                 asio::bind_cancellation_slot(task.state_->signal.slot(), std::move(finish)));
  return task;
}

void Task::cancel() {
  if (!state_ || state_->done) {
    return;
  }
  state_->cancel_requested = true;
  // Coroutines accept only terminal cancellation unless they choose otherwise.
  state_->signal.emit(asio::cancellation_type::terminal);
}

bool Task::done() const {
  return state_ && state_->done;
}

Awaitable<Task::Result> Task::wait() const {
  auto state = state_;
  if (!state) {
    throw std::logic_error("wait on an empty task handle");
  }
  co_await state->ended.wait();
  co_return state->result;
}

}  // namespace quavir_agent::async
