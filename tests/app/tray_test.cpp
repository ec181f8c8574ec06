#include "app/tray.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/agent.hpp"

namespace quavir_agent::app {
namespace {

// A tray whose loop is a wait on the calling thread, ended by stop() or by the user's Quit.
class FakeTray : public desktop::Tray {
 public:
  ~FakeTray() override {
    if (setup_thread_.joinable()) {
      setup_thread_.join();
    }
  }
  void set_status(std::string, desktop::TrayWord) override {}
  void set_action(std::string, std::function<void()>) override {}
  bool shown() const override { return true; }
  bool session_lost() const override { return false; }
  void register_quit(std::function<void()> quit) override {
    std::lock_guard lock(mutex_);
    quit_ = std::move(quit);
  }
  void start(std::function<void()> setup) override {
    setup_thread_ = std::thread(std::move(setup));
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return stopped_; });
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ended_.notify_all();
  }
  /// The user picks Quit: the quit function, if one is registered, then the loop ends.
  void pick_quit() {
    std::function<void()> quit;
    {
      std::lock_guard lock(mutex_);
      quit = quit_;
    }
    if (quit) {
      quit();
    }
    stop();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool stopped_ = false;
  std::function<void()> quit_;
  std::thread setup_thread_;
};

TEST(TrayArrangement, TheRunsExitCodeIsTheProcesssAndItsEndClosesTheTray) {
  FakeTray tray;
  std::thread::id run_thread;
  bool finished = false;
  const int status = run_with_tray(
      tray,
      [&](desktop::Tray&) {
        run_thread = std::this_thread::get_id();
        return 7;
      },
      async::Seconds(10.0), &finished);
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(finished);
  EXPECT_NE(run_thread, std::this_thread::get_id());
}

// A failure ends the process with a failure status, so that a service restarted on failure is.
TEST(TrayArrangement, AFailedRunIsReportedAndEndsWithTheFailureStatus) {
  FakeTray tray;
  ::testing::internal::CaptureStderr();
  const int status = run_with_tray(
      tray, [](desktop::Tray&) -> int { throw std::runtime_error("no detector"); },
      async::Seconds(10.0));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, EXIT_RUN_FAILED);
  EXPECT_EQ(err, "quavir-agent: error: no detector\n");
}

TEST(TrayArrangement, QuitThroughTheRegisteredFunctionEndsTheRun) {
  FakeTray tray;
  std::promise<void> stop_requested;
  auto stopped = stop_requested.get_future();
  std::thread user;
  const int status = run_with_tray(
      tray,
      [&](desktop::Tray& handle) {
        handle.register_quit([&] { stop_requested.set_value(); });
        user = std::thread([&] { tray.pick_quit(); });
        stopped.wait();  // the run waits for its stop request, then ends normally
        return 0;
      },
      async::Seconds(10.0));
  user.join();
  EXPECT_EQ(status, 0);
}

TEST(TrayArrangement, QuitBeforeTheRunRegistersLeavesTheRunAndWaitsOnlySoLong) {
  FakeTray tray;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool finished = true;
  const int status = run_with_tray(
      tray,
      [&, released](desktop::Tray&) {
        std::thread([&] { tray.pick_quit(); }).detach();
        released.wait();  // still pairing, say
        return 5;
      },
      async::Seconds(0.05), &finished);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(finished);
  release.set_value();  // let the run end before the tray goes
}

}  // namespace
}  // namespace quavir_agent::app
