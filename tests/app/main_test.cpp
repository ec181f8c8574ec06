/*
 * Runs the agent's main_with inside the test process, with parts of the CompositionRoot replaced.
 * One test starts it on a second thread, waits for its detector, sends SIGTERM and reads the
 * status and log order. The other calls it directly and checks a failed scan.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app/cli.hpp"
#include "async/timing.hpp"
#include "config/store.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::app {
namespace {

// Polls until stopped, and says when it has started.
class StartedDetector : public detection::HardwareDetector {
 public:
  explicit StartedDetector(std::promise<void>& started) : started_(started) {}
  async::Awaitable<void> start(detection::DetectionCallback) override {
    started_.set_value();
    while (!stopped_) {
      // Each sleep suspends the coroutine, so stop() can run in between; its flag is seen at the
      // next wake, about 0.05 s later at most.
      co_await async::sleep(async::Seconds(0.05));
    }
  }
  async::Awaitable<void> stop() override {
    stopped_ = true;
    co_return;
  }

 private:
  std::promise<void>& started_;
  bool stopped_ = false;
};

TEST(AgentProcess, SigtermStopsARunningAgentInOrderWithStatusZero) {
  testing::TempDir dir;
  config::AppSettings settings;
  settings.api.token = "token";
  config::SettingsStore(dir / "config.json").save(settings);

  std::promise<void> started;
  CompositionRoot root;
  root.environment.build_detector = [&started](const config::RuntimeSettings&) {
    return std::make_unique<StartedDetector>(started);
  };
  const std::string config = (dir / "config.json").string();
  const char* argv[] = {"quavir-agent", "--config", config.c_str(), "--verbose"};

  ::testing::internal::CaptureStderr();
  // The future's destructor waits for the thread, so what the lambda captures by reference
  // outlives it even when an ASSERT returns early.
  auto status = std::async(std::launch::async, [&] { return main_with(4, argv, root); });
  // The signal goes to this whole process: sent before the agent handles SIGTERM, its default
  // action would end the test run.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The agent has returned here, so the stderr captured next holds its stopping lines too.
  const int exit_status = status.get();
  const auto err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(exit_status, 0) << err;
  const auto started_at = err.find("event=app.started");
  const auto stopping_at = err.find("event=app.stopping");
  ASSERT_NE(started_at, std::string::npos) << err;
  ASSERT_NE(stopping_at, std::string::npos) << err;
  EXPECT_LT(started_at, stopping_at);
}

// Without the desktop module there is no BLE facility: the scan says so and fails.
TEST(AgentProcess, ScanWithoutTheDesktopModuleSaysBluetoothIsNotAvailable) {
  CompositionRoot root;
  int opened = 0;
  root.open_ble_central = [&opened](bool) -> std::shared_ptr<ble::BleCentral> {
    ++opened;
    return nullptr;
  };
  const char* argv[] = {"quavir-agent", "--scan"};
  ::testing::internal::CaptureStderr();
  const int status = main_with(2, argv, root);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, EXIT_RUN_FAILED);
  // The failure comes from the null central after one attempt to open it.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(err, "quavir-agent: error: the BLE facility is not available in this environment\n");
}

}  // namespace
}  // namespace quavir_agent::app
