#include "async/run_together.hpp"

#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "async/event.hpp"
#include "async/timing.hpp"

namespace quavir_agent::async {
namespace {

// Shared by the caller and the children, made at the first handler that returns pending work:
// children may outlive the caller, and their work may refer to the batch.
struct Run {
  explicit Run(std::shared_ptr<HandlerBatch> b) : batch(std::move(b)) {}

  std::shared_ptr<HandlerBatch> batch;
  std::deque<asio::cancellation_signal> signals;  // a deque: signals must never move
  std::deque<bool> running;
  std::size_t remaining = 0;
  bool caller_gone = false;
  std::exception_ptr first_failure;
  Event settled;  // set at the first failure or when the last child ends
};

class FunctionBatch : public HandlerBatch {
 public:
  explicit FunctionBatch(std::vector<std::function<Pending()>> handlers)
      : handlers_(std::move(handlers)) {}
  std::size_t size() const override { return handlers_.size(); }
  Pending start(std::size_t index) override { return handlers_[index](); }

 private:
  std::vector<std::function<Pending()>> handlers_;
};

}  // namespace

// Each handler is called in order on the caller's own stack. A handler's synchronous part thus
// runs before the next handler is called; pending work it returns becomes a child, which co_spawn
// starts at once, up to its first wait, before the next handler is called. Handlers that finish
// at once (the common case) cost no child at all.
Awaitable<void> run_together(std::shared_ptr<HandlerBatch> batch) {
  const std::size_t count = batch->size();
  std::exception_ptr early_failure;  // the first failure while no child exists
  std::shared_ptr<Run> run;
  for (std::size_t i = 0; i < count; ++i) {
    Pending pending;
    try {
      pending = batch->start(i);
    } catch (...) {
      auto& first = run ? run->first_failure : early_failure;
      if (!first) {
        first = std::current_exception();
      }
      continue;
    }
    if (!pending) {
      continue;
    }
    if (!run) {
      run = std::make_shared<Run>(batch);
      run->first_failure = std::exchange(early_failure, nullptr);
    }
    const std::size_t k = run->running.size();
    run->running.push_back(true);
    ++run->remaining;
    auto& signal = run->signals.emplace_back();
    auto on_end = [run, k](std::exception_ptr failure) {
      run->running[k] = false;
      --run->remaining;
      if (failure && !run->first_failure && !run->caller_gone) {
        run->first_failure = failure;
        run->settled.set();
      }
      if (run->remaining == 0) {
        run->settled.set();
      }
    };
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, std::move(*pending), asio::bind_cancellation_slot(signal.slot(), on_end));
  }
  if (!run) {
    if (early_failure) {
      std::rethrow_exception(early_failure);
    }
    co_return;
  }

  std::exception_ptr wait_failure;
  try {
    if (!run->first_failure && run->remaining > 0) {
      // A child that ended during the calls may have set the flag while others were still to
      // come: only what happens from here on counts.
      run->settled.clear();
      co_await run->settled.wait();
    }
  } catch (...) {
    wait_failure = std::current_exception();
  }
  run->caller_gone = true;
  if (wait_failure) {
    // The caller was cancelled: so are the handlers still running.
    for (std::size_t k = 0; k < run->running.size(); ++k) {
      if (run->running[k]) {
        run->signals[k].emit(asio::cancellation_type::terminal);
      }
    }
    std::rethrow_exception(wait_failure);
  }
  if (run->first_failure) {
    std::rethrow_exception(run->first_failure);
  }
}

Awaitable<void> run_together(std::vector<std::function<Pending()>> handlers) {
  return run_together(std::make_shared<FunctionBatch>(std::move(handlers)));
}

}  // namespace quavir_agent::async
