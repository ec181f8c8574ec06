#include "ble/driver_adapter.hpp"

#include <mutex>
#include <stdexcept>
#include <variant>

#include "async/clock.hpp"

namespace quavir_agent::ble {
namespace {

// The failure a driver reported, as the link reads it: a value of the wrong length (ATT error
// 0x0d) is the payload's fault, not the link's.
std::exception_ptr driver_failure(const std::string& error) {
  for (std::string_view words : {"InvalidValueLength", "ATT error: 0x0d"}) {
    if (error.find(words) != std::string::npos) {
      return std::make_exception_ptr(PayloadRejected(error));
    }
  }
  return std::make_exception_ptr(std::runtime_error(error));
}

// One driver operation as the awaiting coroutine sees it. Lives on the loop's thread, except
// for the driver's completion, which only posts to the loop, and only while somebody waits: once
// the wait was given up the loop may end (and be destroyed) before the driver answers, so the
// late answer is dropped on the driver's thread.
template <class Value>
class DriverCall : public std::enable_shared_from_this<DriverCall<Value>> {
 public:
  using Handler = asio::any_completion_handler<void(std::exception_ptr, Value)>;

  explicit DriverCall(async::Executor loop) : loop_(std::move(loop)) {}

  template <class CompletionHandler, class Start>
  void begin(CompletionHandler&& handler, Start& start) {
    slot_ = asio::get_associated_cancellation_slot(handler);
    work_.emplace(asio::make_work_guard(loop_));
    external_.emplace();
    handler_.emplace(std::forward<CompletionHandler>(handler));
    if (slot_.is_connected()) {
      slot_.assign([self = this->shared_from_this()](asio::cancellation_type) { self->_abort(); });
    }
    operation_ = start([self = this->shared_from_this()](driver::Error error, Value value) {
      // The driver's thread: hand the outcome to the loop, unless the wait was given up.
      std::lock_guard lock(self->mutex_);
      if (self->waiter_gone_) {
        return;
      }
      asio::post(self->loop_, [self, error = std::move(error), value = std::move(value)]() mutable {
        // The loop may be destroyed as soon as this ends, and the post above wakes the loop only
        // after it has let the queue go: wait until the driver's thread is out of it.
        { std::lock_guard out_of_post(self->mutex_); }
        self->_finish(error ? driver_failure(*error) : nullptr, std::move(value));
      });
    });
  }

 private:
  void _abort() {
    if (!handler_) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      waiter_gone_ = true;
    }
    if (operation_) {
      operation_->cancel();
    }
    asio::post(loop_, [self = this->shared_from_this()] {
      self->_finish(
          std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
          Value{});
    });
  }

  void _finish(std::exception_ptr failure, Value value) {
    if (!handler_) {
      return;  // already ended: a late completion, or the abort after the outcome
    }
    if (slot_.is_connected()) {
      slot_.clear();
    }
    operation_.reset();
    external_.reset();
    work_.reset();
    Handler handler(std::move(*handler_));
    handler_.reset();
    std::move(handler)(std::move(failure), std::move(value));
  }

  async::Executor loop_;
  asio::cancellation_slot slot_;
  std::optional<Handler> handler_;
  driver::OperationHandle operation_;
  // While the driver works the loop has work (it must not run out and return), and a test on
  // virtual time waits for it in real time.
  std::optional<asio::executor_work_guard<async::Executor>> work_;
  std::optional<async::detail::ExternalWork> external_;
  // Orders the driver's answer against a wait given up on the loop.
  std::mutex mutex_;
  bool waiter_gone_ = false;  // guarded by mutex_
};

// Runs one driver operation: `start` receives the completion to hand to the driver and returns
// the operation's handle.
template <class Value, class Start>
async::Awaitable<Value> call_driver(Start start) {
  auto loop = co_await asio::this_coro::executor;
  auto initiate = [loop, &start](auto handler) {
    auto call = std::make_shared<DriverCall<Value>>(loop);
    call->begin(std::move(handler), start);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, Value)>(initiate,
                                                                           asio::use_awaitable);
}

using Done = std::function<void(driver::Error, std::monostate)>;
using Found = std::function<void(driver::Error, std::vector<driver::FoundDevice>)>;
using ReadDone = std::function<void(driver::Error, Bytes)>;

DiscoveredDevice discovered(driver::FoundDevice found) {
  DiscoveredDevice device;
  device.address = std::move(found.address);
  if (!found.name.empty()) {
    device.name = std::move(found.name);
  }
  device.rssi = found.rssi;
  return device;
}

}  // namespace

namespace {

class DriverClient final : public PlatformClient {
 public:
  DriverClient(std::shared_ptr<driver::Driver> driver, std::string address)
      : driver_(std::move(driver)), address_(std::move(address)) {}

  bool is_connected() const override { return peripheral_ && peripheral_->is_connected(); }

  async::Awaitable<void> connect(async::Seconds timeout) override {
    auto& peripheral = _get();
    auto start = [&](Done done) { return peripheral.connect(timeout, unit(std::move(done))); };
    co_await call_driver<std::monostate>(start);
  }
  async::Awaitable<void> disconnect() override {
    auto& peripheral = _get();
    auto start = [&](Done done) { return peripheral.disconnect(unit(std::move(done))); };
    co_await call_driver<std::monostate>(start);
  }
  async::Awaitable<void> write(std::string characteristic_uuid, Bytes data,
                               bool with_response) override {
    auto& peripheral = _get();
    auto start = [&](Done done) {
      return peripheral.write(std::move(characteristic_uuid), std::move(data), with_response,
                              unit(std::move(done)));
    };
    co_await call_driver<std::monostate>(start);
  }
  async::Awaitable<Bytes> read(std::string characteristic_uuid) override {
    auto& peripheral = _get();
    auto start = [&](ReadDone done) {
      return peripheral.read(std::move(characteristic_uuid), std::move(done));
    };
    co_return co_await call_driver<Bytes>(start);
  }

 private:
  static driver::Completion unit(Done done) {
    return [done = std::move(done)](driver::Error error) { done(std::move(error), {}); };
  }

  driver::Peripheral& _get() {
    if (!peripheral_) {
      peripheral_ = driver_->peripheral(address_);
    }
    return *peripheral_;
  }

  std::shared_ptr<driver::Driver> driver_;
  std::string address_;
  std::shared_ptr<driver::Peripheral> peripheral_;
};

}  // namespace

DriverCentral::DriverCentral(std::shared_ptr<driver::Driver> driver) : driver_(std::move(driver)) {}

async::Awaitable<std::optional<DiscoveredDevice>> DriverCentral::find_device(
    std::string address, async::Seconds timeout) {
  auto start = [&](Found done) {
    return driver_->find(std::move(address), timeout, std::move(done));
  };
  auto found = co_await call_driver<std::vector<driver::FoundDevice>>(start);
  if (found.empty()) {
    co_return std::nullopt;
  }
  co_return discovered(std::move(found.front()));
}

async::Awaitable<std::vector<DiscoveredDevice>> DriverCentral::scan(
    async::Seconds duration, std::optional<std::string> service_uuid) {
  auto start = [&](Found done) {
    return driver_->scan(duration, std::move(service_uuid), std::move(done));
  };
  auto found = co_await call_driver<std::vector<driver::FoundDevice>>(start);
  std::vector<DiscoveredDevice> devices;
  devices.reserve(found.size());
  for (auto& device : found) {
    devices.push_back(discovered(std::move(device)));
  }
  co_return devices;
}

std::shared_ptr<PlatformClient> DriverCentral::client_for(const DiscoveredDevice& device) {
  return client_for_address(device.address);
}

std::shared_ptr<PlatformClient> DriverCentral::client_for_address(const std::string& address) {
  return std::make_shared<DriverClient>(driver_, address);
}

}  // namespace quavir_agent::ble
