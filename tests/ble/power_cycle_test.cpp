/*
 * Checks the Bluetooth power cycle through a fake process runner that records each command with
 * its start time, and through log text captured in a string stream. The cases cover the normal off
 * and on sequence, a tool that is not installed, a tool that fails to start, and the choice by
 * platform. Pauses are measured on the virtual loop's clock.
 */
#include "ble/power_cycle.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "fake_processes.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::ble {
namespace {

using testing::FakeProcessRunner;

class PowerCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level is needed because two of the expected messages are DEBUG lines. The sink keeps a
    // reference to log_, so TearDown configures logging anew before the fixture's stream is
    // destroyed.
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override { log::configure_logging(log::Level::info); }

  testing::VirtualLoop loop;
  std::shared_ptr<FakeProcessRunner> processes = std::make_shared<FakeProcessRunner>();
  std::ostringstream log_;
};

TEST_F(PowerCycleTest, OffPauseOnPauseEachRunTimeLimited) {
  processes->programs["blueutil"] = "/opt/homebrew/bin/blueutil";
  BlueutilPowerCycle cycle(processes);
  loop.run(cycle.power_cycle());
  ASSERT_EQ(processes->runs.size(), 2u);
  EXPECT_EQ(processes->runs[0].argv,
            (std::vector<std::string>{"/opt/homebrew/bin/blueutil", "--power", "0"}));
  EXPECT_EQ(processes->runs[1].argv,
            (std::vector<std::string>{"/opt/homebrew/bin/blueutil", "--power", "1"}));
  EXPECT_FALSE(processes->runs[0].captured);
  EXPECT_EQ(processes->runs[0].timeout, 10.0);
  EXPECT_EQ(processes->runs[1].timeout, 10.0);
  // With the off command at time t, the on command starts at t + 2 and the coroutine returns at t
  // + 7.
  EXPECT_DOUBLE_EQ(processes->runs[1].at - processes->runs[0].at, 2.0);
  EXPECT_DOUBLE_EQ(loop.now() - processes->runs[1].at, 5.0);
  EXPECT_NE(log_.str().find("INFO quavir_agent.ble.client BLE cache stale after repeated failures "
                            "— resetting macOS Bluetooth"),
            std::string::npos);
}

TEST_F(PowerCycleTest, MissingToolIsADebugLineAndNoProcess) {
  // No program is registered with the fake, so the lookup finds nothing.
  BlueutilPowerCycle cycle(processes);
  loop.run(cycle.power_cycle());
  EXPECT_TRUE(processes->runs.empty());
  EXPECT_NE(log_.str().find("DEBUG quavir_agent.ble.client blueutil not found — skipping BT reset"),
            std::string::npos);
}

TEST_F(PowerCycleTest, FailingToolIsLoggedAndNotPassedOn) {
  processes->programs["blueutil"] = "/usr/local/bin/blueutil";
  processes->start_failure = "exec format error";
  BlueutilPowerCycle cycle(processes);
  loop.run(cycle.power_cycle());
  // One run means the failed off command ended the cycle before the on command. That loop.run()
  // returned normally shows the error was swallowed.
  EXPECT_EQ(processes->runs.size(), 1u);
  EXPECT_NE(log_.str().find("DEBUG quavir_agent.ble.client Bluetooth reset failed: exec format "
                            "error"),
            std::string::npos);
}

// Only macOS gets the power cycle: elsewhere a `blueutil` on the search path is never run.
TEST(PowerCycleForTest, OnlyMacOSRunsTheTool) {
  auto processes = std::make_shared<FakeProcessRunner>();
  // Registered for all platforms below, so a null result can only come from the platform name.
  processes->programs["blueutil"] = "/usr/local/bin/blueutil";
  EXPECT_NE(power_cycle_for("darwin", processes), nullptr);
  for (std::string_view platform : {"linux", "win32", "freebsd", "unknown"}) {
    EXPECT_EQ(power_cycle_for(platform, processes), nullptr) << platform;
  }
}

}  // namespace
}  // namespace quavir_agent::ble
