#include "detection/polling.hpp"

#include <pthread.h>

#include "async/timing.hpp"

namespace quavir_agent::detection {

struct PollingDetector::Worker {
  asio::thread_pool pool{1};
};

PollingDetector::PollingDetector(async::Seconds poll_interval, const std::string& worker_name,
                                 log::Logger log, std::string failure_message)
    : log_(std::move(log)),
      poll_interval_(poll_interval),
      failure_message_(std::move(failure_message)),
      executor_(std::make_unique<Worker>()) {
  asio::post(executor_->pool, [worker_name] { name_this_thread(worker_name); });
}

PollingDetector::~PollingDetector() {
  // A probe still running is waited for; its result goes nowhere.
  executor_->pool.join();
}

async::Awaitable<void> PollingDetector::deliver(const DetectionCallback& callback,
                                                const domain::HardwareSnapshot& snapshot) {
  if (auto pending = callback(snapshot)) {
    co_await std::move(*pending);
  }
}

async::Executor PollingDetector::worker() {
  return executor_->pool.get_executor();
}

async::Awaitable<void> PollingDetector::start(DetectionCallback callback) {
  stop_event_ = std::make_unique<async::Event>();
  auto& stopped = *stop_event_;
  while (!stopped.is_set()) {
    if (const auto failure = co_await async::attempt(poll(callback))) {
      log::log_with_stack(*log_, log::Level::error, failure_message_, failure);
    }
    if (co_await stopped.wait_for(poll_interval_)) {
      break;
    }
  }
}

async::Awaitable<void> PollingDetector::stop() {
  if (stop_event_) {
    stop_event_->set();
  }
  // The worker takes no new probe once the loop has seen the flag; it is joined on destruction,
  // so a probe still running is not waited for here.
  co_return;
}

void name_this_thread(const std::string& name) noexcept {
#if defined(__APPLE__)
  pthread_setname_np(name.substr(0, 63).c_str());
#else
  // Linux allows 15 characters and a NUL.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace quavir_agent::detection
