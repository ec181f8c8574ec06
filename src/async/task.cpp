/*
 * Runs a coroutine in the background and records how it ended. Handles and the completion handler
 * share one State: prepare creates it, launch spawns the work with its cancellation signal bound,
 * and the handler stores the result, wakes waiters and then calls the callback. A cancel is only a
 * request, so the outcome is settled when the work ends.
 */
#include "async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include "async/event.hpp"
#include "async/timing.hpp"

namespace quavir_agent::async {

struct Task::State {
  asio::cancellation_signal signal;
  bool launched = false;
  bool cancel_requested = false;
  bool done = false;
  Result result;
  Event ended;
  Callback on_done;
};

Task Task::start(const Executor& ex, Awaitable<void> work, Callback on_done) {
  auto task = prepare(std::move(on_done));
  task.launch(ex, std::move(work));
  return task;
}

Task Task::prepare(Callback on_done) {
  Task task;
  task.state_ = std::make_shared<State>();
  task.state_->on_done = std::move(on_done);
  return task;
}

Task Task::refused(Callback on_done) {
  auto task = prepare(std::move(on_done));
  auto& state = *task.state_;
  state.done = true;
  state.result = {Outcome::cancelled, nullptr};
  state.ended.set();
  if (auto callback = std::move(state.on_done)) {
    callback(state.result);
  }
  return task;
}

void Task::launch(const Executor& ex, Awaitable<void> work) {
  if (!state_ || state_->launched) {
    throw std::logic_error("launch of a task that is not prepared or already started");
  }
  state_->launched = true;
  // The handler holds a reference to the state, so signal and result stay alive while the work
  // runs, even with no handle left.
  auto finish = [state = state_](std::exception_ptr failure) {
    state->done = true;
    // Work that ends normally after cancel() still counts as finished; an abort without a cancel()
    // counts as failed.
    if (!failure) {
      state->result = {Outcome::finished, nullptr};
    } else if (state->cancel_requested && is_cancellation(failure)) {
      state->result = {Outcome::cancelled, nullptr};
    } else {
      state->result = {Outcome::failed, failure};
    }
    state->ended.set();
    // Moved out so that the callback's captures, perhaps a handle to this task, go after the call.
    if (auto callback = std::move(state->on_done)) {
      callback(state->result);
    }
  };
  asio::co_spawn(ex, std::move(work),
                 asio::bind_cancellation_slot(state_->signal.slot(), std::move(finish)));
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
  // Keeps the state alive across the wait, even if the handle goes meanwhile.
  auto state = state_;
  if (!state) {
    throw std::logic_error("wait on an empty task handle");
  }
  co_await state->ended.wait();
  co_return state->result;
}

}  // namespace quavir_agent::async
