#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "async/asio.hpp"

namespace quavir_agent::async {

/// A coroutine running in the background on the event loop.
///
/// Task is a handle: copies refer to the same coroutine, and dropping every handle does not stop
/// it. All operations belong to the loop's thread.
class Task {
 public:
  enum class Outcome { finished, failed, cancelled };

  struct Result {
    Outcome outcome = Outcome::finished;
    /// The failure, when outcome is failed.
    std::exception_ptr failure;
  };

  /// Called on the loop once the coroutine has ended.
  using Callback = std::function<void(const Result&)>;

  /// An empty handle: done() is false, cancel() does nothing.
  Task() = default;

  /// Starts `work` on `ex`. When called from the loop's thread the coroutine runs at once up to its
  /// first suspension; from elsewhere it starts on the loop's next turn.
  static Task start(const Executor& ex, Awaitable<void> work, Callback on_done = {});

  /// A task whose work is not started yet, so that its handle can be stored before the work runs
  /// its first step; launch() starts it.
  static Task prepare(Callback on_done = {});
  /// Starts the work of a prepared task, once.
  void launch(const Executor& ex, Awaitable<void> work);
  /// A task that was never started: done, its outcome cancelled, `on_done` called now.
  static Task refused(Callback on_done = {});

  /// Requests cancellation and returns without waiting. The coroutine's current or next wait ends
  /// with system_error(operation_aborted); if the coroutine then ends with that failure, its
  /// outcome is cancelled. Does nothing once the task is done.
  void cancel();
  bool done() const;
  bool valid() const { return state_ != nullptr; }

  /// Waits until the coroutine has ended and returns how it ended; never throws the task's own
  /// failure. Cancelling the waiter does not cancel the task.
  Awaitable<Result> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quavir_agent::async
