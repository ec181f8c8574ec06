/*
 * Runs DriverCentral and the clients it hands out against a driver double that finishes operations
 * on a second thread, checking that results, errors and cancellations reach the waiting coroutine.
 * Each operation is queued as an open call and each release() as an outcome; the double's thread
 * pairs them oldest with oldest, so a release may come before its call. Tests drive the loop on
 * their own thread and compare the recorded call texts. An operation without a release stays
 * pending, which the cancellation tests rely on.
 */
#include "ble/driver_adapter.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::ble {
namespace {

using testing::VirtualLoop;

// A driver whose operations complete on a thread of its own, when the test releases them.
class ThreadedDriver final : public driver::Driver {
 public:
  struct Call {
    std::string what;
    std::function<void(driver::Error)> complete;  // completes with the scripted outcome
  };

  ~ThreadedDriver() override {
    {
      // The flag is set under the mutex so the driver's thread cannot miss it between testing its
      // wait condition and going to sleep. Calls still open at this point are dropped without
      // being completed.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Completes the oldest call still open from the driver's thread, with `error` or success.
  void release(driver::Error error = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      releases_.push_back(std::move(error));
    }
    wake_.notify_all();
  }
  // Returns once every release so far has been handed to its call and that call has returned.
  void drain() {
    std::unique_lock lock(mutex_);
    // Either queue being empty means no further pair can form. completing_ covers the gap in which
    // a call has left the queue but its completion is still running.
    wake_.wait(lock, [&] { return (releases_.empty() || open_.empty()) && !completing_; });
  }
  int cancels() const { return cancels_.load(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // The driver's thread reads found and read_value without the mutex while completing a call, so
  // set them before the matching release(); the lock taken there makes the new values visible.
  std::vector<driver::FoundDevice> found;
  std::vector<std::uint8_t> read_value;
  // Connecting and disconnecting leave this alone; a test sets it by hand.
  std::atomic<bool> connected{false};

  driver::OperationHandle scan(driver::Seconds seconds, std::optional<std::string> service,
                               driver::ScanCompletion done) override {
    return open(
        "scan " + std::to_string(seconds.count()) + " " + service.value_or("-"),
        [this, done](driver::Error error) { done(error, error ? decltype(found){} : found); });
  }
  driver::OperationHandle find(std::string address, driver::Seconds timeout,
                               driver::ScanCompletion done) override {
    return open(
        "find " + address + " " + std::to_string(timeout.count()),
        [this, done](driver::Error error) { done(error, error ? decltype(found){} : found); });
  }
  std::shared_ptr<driver::Peripheral> peripheral(std::string address) override {
    return std::make_shared<Peripheral>(*this, std::move(address));
  }

 private:
  class Handle final : public driver::Operation {
   public:
    explicit Handle(ThreadedDriver& driver) : driver_(driver) {}
    // Only counts. The call stays in open_, so a later release() still completes it, which is how
    // the tests produce an answer that arrives after cancellation.
    void cancel() noexcept override { ++driver_.cancels_; }

   private:
    ThreadedDriver& driver_;
  };

  class Peripheral final : public driver::Peripheral {
   public:
    Peripheral(ThreadedDriver& driver, std::string address)
        : driver_(driver), address_(std::move(address)) {}
    bool is_connected() const noexcept override { return driver_.connected.load(); }
    driver::OperationHandle connect(driver::Seconds timeout, driver::Completion done) override {
      return driver_.open("connect " + address_ + " " + std::to_string(timeout.count()), done);
    }
    driver::OperationHandle disconnect(driver::Completion done) override {
      return driver_.open("disconnect " + address_, done);
    }
    driver::OperationHandle write(std::string uuid, std::vector<std::uint8_t> data,
                                  bool with_response, driver::Completion done) override {
      return driver_.open("write " + uuid + " " + std::string(data.begin(), data.end()) +
                              (with_response ? " request" : " command"),
                          done);
    }
    driver::OperationHandle read(std::string uuid, driver::ReadCompletion done) override {
      // The lambda captures this peripheral, so the peripheral has to live until the read
      // completes.
      return driver_.open("read " + uuid, [this, done](driver::Error error) {
        done(error, error ? std::vector<std::uint8_t>{} : driver_.read_value);
      });
    }

   private:
    ThreadedDriver& driver_;
    std::string address_;
  };

  // Every operation of the double comes through here: the text goes to seen_ for calls(), and the
  // completion waits in open_ for a release. The text is copied first because the next line moves
  // it away.
  driver::OperationHandle open(std::string what, std::function<void(driver::Error)> complete) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(what);
      open_.push_back({std::move(what), std::move(complete)});
    }
    wake_.notify_all();
    return std::make_unique<Handle>(*this);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Needs both a release and an open call, whichever came first. Stopping wins over pairs that
      // are still waiting.
      wake_.wait(lock, [&] { return stopping_ || (!releases_.empty() && !open_.empty()); });
      if (stopping_) {
        return;
      }
      auto call = std::move(open_.front());
      open_.pop_front();
      auto error = std::move(releases_.front());
      releases_.pop_front();
      completing_ = true;
      // The completion runs unlocked because it enters the adapter's code, and anything there that
      // called back into open() or calls() would deadlock on this non-recursive mutex.
      lock.unlock();
      call.complete(std::move(error));
      lock.lock();
      completing_ = false;
      // Wakes drain(), which waits on the same condition variable as this thread; that sharing is
      // why notify_all is used throughout.
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Call> open_;
  std::deque<driver::Error> releases_;
  std::vector<std::string> seen_;
  std::atomic<int> cancels_{0};
  bool stopping_ = false;
  bool completing_ = false;
  // Has to stay the last member: the thread enters run() as soon as it is constructed and uses the
  // mutex, queues and flags declared above.
  std::thread thread_{[this] { run(); }};
};

class DriverAdapterTest : public ::testing::Test {
 protected:
  std::shared_ptr<ThreadedDriver> driver_ = std::make_shared<ThreadedDriver>();
  DriverCentral central_{driver_};
  VirtualLoop loop_;
};

TEST_F(DriverAdapterTest, ScanResultsComeBackOnTheLoopWithoutEmptyNamesAndWithTheirSignals) {
  driver_->found = {{"C0:FF:EE:00:00:01", "QUAVIR", -40},
                    {"C0:FF:EE:00:00:02", "", std::nullopt},
                    {"C0:FF:EE:00:00:03", "Desk", 0}};
  // Queued ahead of the scan because loop_.run() occupies this thread until the scan has ended.
  // The default thread id below stands for no thread, so the later comparison cannot pass by
  // accident.
  driver_->release();
  std::thread::id resumed_on;
  const auto devices =
      loop_.run([](DriverCentral& central,
                   std::thread::id& on) -> async::Awaitable<std::vector<DiscoveredDevice>> {
        auto found = co_await central.scan(async::Seconds(10.0), std::string("a1b2"));
        on = std::this_thread::get_id();
        co_return found;
      }(central_, resumed_on));
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, "QUAVIR");
  EXPECT_EQ(devices[0].rssi, -40);
  EXPECT_EQ(devices[1].address, "C0:FF:EE:00:00:02");
  EXPECT_EQ(devices[1].name, std::nullopt);
  EXPECT_EQ(devices[1].rssi, std::nullopt);
  EXPECT_EQ(devices[2].rssi, 0);  // a reading of 0 dBm is a reading
  EXPECT_EQ(driver_->calls(), (std::vector<std::string>{"scan 10.000000 a1b2"}));
}

TEST_F(DriverAdapterTest, ClientOperationsReachThePeripheralAndFailuresKeepTheirWords) {
  auto client = central_.client_for_address("C0:FF:EE:00:00:01");
  driver_->read_value = {77};
  driver_->release();
  loop_.run(client->connect(async::Seconds(7.5)));
  driver_->connected = true;
  EXPECT_TRUE(client->is_connected());
  driver_->release();
  loop_.run(client->write("c1", {'B', 'U', 'S', 'Y'}, false));
  driver_->release();
  EXPECT_EQ(loop_.run(client->read("2a19")), (Bytes{77}));
  driver_->release("Writing to C0:FF:EE:00:00:01 failed: not permitted");
  try {
    loop_.run(client->write("c1", {'F'}, true));
    FAIL() << "the write succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Writing to C0:FF:EE:00:00:01 failed: not permitted");
  }
  // BlueZ's words for a value of the wrong length: the payload's fault, not the link's.
  driver_->release("org.bluez.Error.InvalidValueLength: Invalid Length");
  // The scripted error text brings about the rejection, since the double does not look at the
  // length. The 600 bytes do reach the driver, as the call list below shows.
  EXPECT_THROW(loop_.run(client->write("c1", Bytes(600, 'x'), true)), PayloadRejected);
  driver_->release();
  loop_.run(client->disconnect());
  // Six entries for six operations: each of the two failed writes reached the driver once and was
  // not repeated.
  EXPECT_EQ(driver_->calls(),
            (std::vector<std::string>{"connect C0:FF:EE:00:00:01 7.500000", "write c1 BUSY command",
                                      "read 2a19", "write c1 F request",
                                      "write c1 " + std::string(600, 'x') + " request",
                                      "disconnect C0:FF:EE:00:00:01"}));
  driver_->found = {};
  driver_->release();
  EXPECT_EQ(loop_.run(central_.find_device("AA", async::Seconds(10.0))), std::nullopt);
}

// A cancelled wait ends at once with operation_aborted and tells the driver; the driver's late
// completion is dropped.
TEST_F(DriverAdapterTest, CancelledOperationEndsAtOnceAndItsLateCompletionIsDropped) {
  auto client = central_.client_for_address("AA");
  std::optional<async::Task::Result> ended;
  auto task = loop_.spawn(client->connect(async::Seconds(10.0)),
                          [&](const async::Task::Result& r) { ended = r; });
  // Lets the connect reach the driver and suspend there; with no release queued it cannot finish.
  loop_.run_ready();
  EXPECT_FALSE(ended);
  task.cancel();
  loop_.run_ready();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->outcome, async::Task::Outcome::cancelled);
  EXPECT_EQ(driver_->cancels(), 1);

  // The cancelled connect is still first in the double's queue, so it takes the first release and
  // the disconnect takes the second. With only one, the disconnect would wait forever.
  driver_->release();  // the late completion of the connect
  driver_->release();  // and the next call's
  loop_.run(client->disconnect());
  EXPECT_EQ(driver_->calls().back(), "disconnect AA");
}

// The agent stops while the display is out of range: the scan's wait is given up, the loop ends
// and is destroyed, and only then does the driver's thread finish the scan. That answer must not
// reach the loop (a post into a destroyed loop crashed the agent at log-off).
TEST(DriverAdapterLifetimeTest, AnswerAfterTheLoopIsGoneIsDropped) {
  auto driver = std::make_shared<ThreadedDriver>();
  DriverCentral central(driver);
  bool ended = false;
  {
    asio::io_context context;
    asio::cancellation_signal stop;
    auto on_end = [&ended](std::exception_ptr, std::optional<DiscoveredDevice>) { ended = true; };
    asio::co_spawn(context, central.find_device("AA", async::Seconds(10.0)),
                   asio::bind_cancellation_slot(stop.slot(), on_end));
    // Runs only what is ready, so it returns with the search still waiting on the driver.
    context.poll();
    ASSERT_FALSE(ended);
    // Terminal is the cancellation type that a coroutine started with co_spawn accepts by default.
    stop.emit(asio::cancellation_type::terminal);
    context.run();
    ASSERT_TRUE(ended);
  }
  driver->release();
  // Waits until the late completion has returned, so a post into the destroyed context would
  // happen inside this test.
  driver->drain();
  EXPECT_EQ(driver->cancels(), 1);
  EXPECT_EQ(driver->calls(), (std::vector<std::string>{"find AA 10.000000"}));
}

}  // namespace
}  // namespace quavir_agent::ble
