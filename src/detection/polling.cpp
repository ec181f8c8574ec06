#include "detection/polling.hpp"

#include <pthread.h>

#include "async/timing.hpp"

namespace quavir_agent::detection {

struct PollingDetector::Worker {
  asio::thread_pool pool{1};
};

PollingDetector::PollingDetector(double poll_interval, const std::string& worker_name,
                                 log::Logger log, std::string failure_message)
    : _log(std::move(log)),
      _poll_interval(poll_interval),
      _failure_message(std::move(failure_message)),
      _executor(std::make_unique<Worker>()) {
  asio::post(_executor->pool, [worker_name] { name_this_thread(worker_name); });
}

PollingDetector::~PollingDetector() {
  // A probe still running is waited for; its result goes nowhere.
  _executor->pool.join();
}

async::Awaitable<void> PollingDetector::deliver(const DetectionCallback& callback,
                                                const domain::HardwareSnapshot& snapshot) {
  if (auto pending = callback(snapshot)) {
    co_await std::move(*pending);
  }
}

async::Executor PollingDetector::worker() {
  return _executor->pool.get_executor();
}

async::Awaitable<void> PollingDetector::start(DetectionCallback callback) {
  _stop_event = std::make_unique<async::Event>();
  auto& stopped = *_stop_event;
  while (!stopped.is_set()) {
    if (const auto failure = co_await async::attempt(poll(callback))) {
      log::log_with_stack(*_log, log::Level::error, _failure_message, failure);
    }
    if (co_await stopped.wait_for(_poll_interval)) {
      break;
    }
  }
}

async::Awaitable<void> PollingDetector::stop() {
  if (_stop_event) {
    _stop_event->set();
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
