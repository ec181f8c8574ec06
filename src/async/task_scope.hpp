#pragma once

#include <cstddef>
#include <memory>

#include "async/asio.hpp"
#include "async/task.hpp"

namespace quavir_agent::async {

/// The background work of one component: every coroutine that uses the component's members is
/// spawned here, and the component's shutdown closes the scope, so that no coroutine outlives
/// what it uses.
///
/// Used from the loop's thread only. Destroying a scope while work of it still runs is a
/// programming error: debug builds stop with an assertion; release builds cancel the work.
class TaskScope {
 public:
  explicit TaskScope(Executor executor);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  /// Starts `work` in this scope (see Task::start). `handle`, when given, refers to the new task
  /// before the work runs its first step. While the scope closes, nothing new starts: the task
  /// reports itself cancelled at once.
  Task spawn(Awaitable<void> work, Task::Callback on_done = {}, Task* handle = nullptr);

  /// Cancels the work still running and returns once all of it has ended; afterwards the scope
  /// takes new work again. Always runs to its end: it ignores cancellation while it waits, and
  /// leaves the caller with a fresh cancellation state (terminal cancellation enabled). Asio
  /// refuses every co_await of a coroutine that was cancelled, so a cancelled caller first runs
  /// `co_await asio::this_coro::reset_cancellation_state()`.
  Awaitable<void> close();

  /// Waits until the work running now, and any it starts meanwhile, has ended, without cancelling
  /// it. Cancelling the waiter ends the wait, not the work.
  Awaitable<void> join();

  /// How many tasks of this scope are still running.
  std::size_t running() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quavir_agent::async
