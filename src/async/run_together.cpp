#include "async/run_together.hpp"

#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "async/event.hpp"
#include "async/timing.hpp"

namespace quavir_agent::async {
namespace {

// Shared by the caller and the children: children may outlive the caller.
struct Run {
  explicit Run(std::shared_ptr<HandlerBatch> b) : batch(std::move(b)) {}

  std::shared_ptr<HandlerBatch> batch;
  std::deque<asio::cancellation_signal> signals;  // a deque: signals must never move
  std::vector<bool> running;
  std::size_t remaining = 0;
  bool caller_gone = false;
  std::exception_ptr first_failure;
  Event settled;  // set at the first failure or when the last child ends
};

Awaitable<void> invoke(std::shared_ptr<Run> run, std::size_t index) {
  if (Pending pending = run->batch->start(index)) {
    co_await std::move(*pending);
  }
}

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

Awaitable<void> run_together(std::shared_ptr<HandlerBatch> batch) {
  const std::size_t count = batch->size();
  if (count == 0) {
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(std::move(batch));
  run->running.assign(count, true);
  run->remaining = count;

  for (std::size_t i = 0; i < count; ++i) {
    auto& signal = run->signals.emplace_back();
    auto on_end = [run, i](std::exception_ptr failure) {
      run->running[i] = false;
      --run->remaining;
      if (failure && !run->first_failure && !run->caller_gone) {
        run->first_failure = failure;
        run->settled.set();
      }
      if (run->remaining == 0) {
        run->settled.set();
      }
    };
    asio::co_spawn(ex, invoke(run, i), asio::bind_cancellation_slot(signal.slot(), on_end));
  }

  std::exception_ptr wait_failure;
  try {
    co_await run->settled.wait();
  } catch (...) {
    wait_failure = std::current_exception();
  }
  run->caller_gone = true;
  if (wait_failure) {
    // The caller was cancelled: so are the handlers still running.
    for (std::size_t i = 0; i < count; ++i) {
      if (run->running[i]) {
        run->signals[i].emit(asio::cancellation_type::terminal);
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
