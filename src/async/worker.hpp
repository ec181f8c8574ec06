#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/asio.hpp"

namespace quavir_agent::async {

/// Runs `job` on `worker` (another thread's executor, such as a thread pool's) and resumes the
/// awaiting coroutine on its own executor with the job's failure, if any.
///
/// While the wait lasts it keeps the loop running. Cancelling the waiter ends the wait at once
/// with system_error(operation_aborted) and lets go of the loop; the job runs on, and its late
/// result is dropped without touching the loop (which may be gone by then).
Awaitable<void> run_on(Executor worker, std::function<void()> job);

/// The same for a job with a result.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) Awaitable<R> run_on(Executor worker, F job) {
  auto result = std::make_shared<std::optional<R>>();
  std::function<void()> store = [result, job = std::move(job)]() mutable {
    result->emplace(job());
  };
  co_await run_on(std::move(worker), std::move(store));
  co_return std::move(**result);
}

/// Hands `fn` to the loop behind `loop`; safe from any thread.
void post_to(const Executor& loop, std::function<void()> fn);

}  // namespace quavir_agent::async
