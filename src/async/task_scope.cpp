/*
 * Keeps a list of running tasks and an event that is set while that list is empty. Spawning adds
 * an entry and clears the event; the task's finish callback erases the entry and sets the event
 * after the last one. Closing and joining wait on the event and recheck the list.
 */
#include "async/task_scope.hpp"

#include <cassert>
#include <list>

#include "async/event.hpp"

namespace quavir_agent::async {

struct TaskScope::State {
  Executor executor;
  std::list<Task> tasks;  // still running
  bool closing = false;
  Event idle;  // set while no task runs
};

TaskScope::TaskScope(Executor executor) : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->idle.set();
}

TaskScope::~TaskScope() {
  assert(state_->tasks.empty() && "a task scope was destroyed while its work still ran");
  for (auto& task : state_->tasks) {
    task.cancel();
  }
}

Task TaskScope::spawn(Awaitable<void> work, Task::Callback on_done, Task* handle) {
  if (state_->closing) {
    auto task = Task::refused(std::move(on_done));
    if (handle) {
      *handle = task;
    }
    return task;
  }
  auto it = state_->tasks.emplace(state_->tasks.end());
  state_->idle.clear();
  auto finish = [weak = std::weak_ptr<State>(state_), it,
                 on_done = std::move(on_done)](const Task::Result& result) {
    // A task that ends after the state is gone skips the bookkeeping but still reports its result.
    if (auto state = weak.lock()) {
      // Erased before on_done runs, so with two tasks running the callback of the first to end
      // reads running() as 1.
      state->tasks.erase(it);
      if (state->tasks.empty()) {
        state->idle.set();
      }
    }
    if (on_done) {
      on_done(result);
    }
  };
  // Every handle is in place before the work runs its first step, which may end it.
  auto task = Task::prepare(std::move(finish));
  *it = task;
  if (handle) {
    *handle = task;
  }
  task.launch(state_->executor, std::move(work));
  return task;
}

Awaitable<void> TaskScope::close() {
  auto ignore_cancellation = [](asio::cancellation_type) { return asio::cancellation_type::none; };
  co_await asio::this_coro::reset_cancellation_state(ignore_cancellation);
  // Keeps the list and the event alive across the waits, even if the scope is destroyed meanwhile.
  auto state = state_;
  state->closing = true;
  while (!state->tasks.empty()) {
    // Copies: a cancelled task that ends at once erases its own entry.
    std::list<Task> running = state->tasks;
    for (auto& task : running) {
      task.cancel();
    }
    co_await state->idle.wait();
  }
  state->closing = false;
  co_await asio::this_coro::reset_cancellation_state();
}

Awaitable<void> TaskScope::join() {
  auto state = state_;
  // Rechecked after each wake: on_done runs after idle is set and may have spawned more work.
  while (!state->tasks.empty()) {
    co_await state->idle.wait();
  }
}

std::size_t TaskScope::running() const noexcept {
  return state_->tasks.size();
}

}  // namespace quavir_agent::async
