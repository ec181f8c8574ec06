#include "async/worker.hpp"

#include <mutex>

#include <boost/asio/any_completion_handler.hpp>

#include "async/clock.hpp"

namespace quavir_agent::async {
namespace {

using Handler = asio::any_completion_handler<void(boost::system::error_code, std::exception_ptr)>;

// Lives until both the job and the wait have ended. The handler, the executor, the slot and the
// work guard belong to the loop; `mutex` orders the job's end against a cancelled wait.
struct Offload {
  std::optional<Handler> handler;
  Executor executor;  // the waiter's own, where it resumes
  asio::cancellation_slot slot;
  std::function<void()> job;
  // Keeps the loop running while somebody waits for the job, and only then.
  std::optional<asio::executor_work_guard<Executor>> work;
  std::mutex mutex;
  bool waiter_gone = false;  // guarded by mutex

  // Completes the wait once, from the loop; later calls do nothing.
  void complete(boost::system::error_code ec, std::exception_ptr failure) {
    if (!handler) {
      return;
    }
    if (slot.is_connected()) {
      slot.clear();
    }
    Handler h(std::move(*handler));
    handler.reset();
    asio::post(executor, asio::append(std::move(h), ec, failure));
    work.reset();
  }

  // The wait is cancelled: it ends now, and the job's end will not touch the loop again, which
  // may be gone by then.
  void abandon() {
    {
      std::lock_guard lock(mutex);
      waiter_gone = true;
    }
    complete(asio::error::operation_aborted, nullptr);
  }
};

// Carries a job to the worker and its end back to the loop. A job that never runs (its worker was
// shut down first) ends the wait with operation_aborted.
class Delivery {
 public:
  Delivery(std::shared_ptr<Offload> offload)
      : offload_(std::move(offload)), external_(std::make_unique<detail::ExternalWork>()) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&&) = delete;

  ~Delivery() {
    if (!offload_) {
      return;  // moved from
    }
    const auto ec = ran_ ? boost::system::error_code{}
                         : boost::system::error_code(asio::error::operation_aborted);
    std::lock_guard lock(offload_->mutex);
    if (offload_->waiter_gone) {
      return;  // the late result is dropped
    }
    // The loop is still running: its waiter holds the work guard until this completion runs. The
    // failure moves with it: the worker keeps no reference to the exception that the loop reads
    // (exception_ptr counts in the uninstrumented C++ runtime, out of ThreadSanitizer's sight).
    const auto loop = offload_->executor;
    asio::post(loop, [offload = offload_, ec, failure = std::move(failure_)]() {
      // The loop may be destroyed as soon as this ends, and the post wakes the loop only after it
      // has let the queue go: wait until the worker is out of it.
      { std::lock_guard out_of_post(offload->mutex); }
      offload->complete(ec, failure);
    });
    // external_ ends here, once the result is queued on the loop.
  }

  void run() {
    try {
      offload_->job();
    } catch (...) {
      failure_ = std::current_exception();
    }
    offload_->job = nullptr;
    ran_ = true;
  }

 private:
  std::shared_ptr<Offload> offload_;
  std::unique_ptr<detail::ExternalWork> external_;
  std::exception_ptr failure_;
  bool ran_ = false;
};

}  // namespace

// Not co_spawn onto the worker: in Boost 1.81 that crashes when the waiter is cancelled while the
// job runs. The job is posted to the worker and its end posted back to the loop instead.
Awaitable<void> run_on(Executor worker, std::function<void()> job) {
  auto start = [&worker, &job](auto handler) {
    Executor loop = asio::get_associated_executor(handler);
    auto offload = std::make_shared<Offload>();
    offload->executor = loop;
    offload->slot = asio::get_associated_cancellation_slot(handler);
    offload->handler.emplace(std::move(handler));
    offload->job = std::move(job);
    offload->work.emplace(asio::make_work_guard(loop));
    if (offload->slot.is_connected()) {
      offload->slot.assign([offload = offload.get()](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) {
          offload->abandon();
        }
      });
    }
    asio::post(worker, [delivery = Delivery(offload)]() mutable { delivery.run(); });
  };
  auto failure = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(boost::system::error_code, std::exception_ptr)>(
      std::move(start), asio::use_awaitable);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void post_to(const Executor& loop, std::function<void()> fn) {
  asio::post(loop, std::move(fn));
}

}  // namespace quavir_agent::async
