/*
 * Switches Bluetooth off and on again by running an external tool twice, with a pause after each
 * run. power_cycle_for decides whether a platform gets this at all, and power_cycle looks the tool
 * up on each call and returns early without it. The awaiting coroutine resumes only after the last
 * pause, or sooner when a step throws.
 */
#include "ble/power_cycle.hpp"

#include "async/timing.hpp"

namespace quavir_agent::ble {
namespace {

constexpr async::Seconds POWER_OFF_PAUSE_S{2.0};
constexpr async::Seconds POWER_ON_PAUSE_S{5.0};
// Applies to each run separately: two runs of at most 10 s plus pauses of 2 s and 5 s can hold the
// caller for about 27 s.
constexpr async::Seconds TOOL_TIMEOUT_S{10.0};

}  // namespace

BlueutilPowerCycle::BlueutilPowerCycle(std::shared_ptr<async::ProcessRunner> processes)
    : processes_(std::move(processes)), log_(log::get_logger("quavir_agent.ble.client")) {}

async::Awaitable<void> BlueutilPowerCycle::power_cycle() {
  const auto program = processes_->find_program("blueutil");
  if (!program) {
    log_->debug("blueutil not found — skipping BT reset");
    co_return;
  }
  log_->info("BLE cache stale after repeated failures — resetting macOS Bluetooth");
  async::ProcessOptions options;
  options.capture_output = false;
  options.timeout = TOOL_TIMEOUT_S;
  // Capturing by reference is sound because cycle() is awaited below, while this frame still holds
  // program and options.
  auto cycle = [&]() -> async::Awaitable<void> {
    std::vector<std::string> power_off{program->string(), "--power", "0"};
    co_await processes_->run(std::move(power_off), options);
    co_await async::sleep(POWER_OFF_PAUSE_S);
    std::vector<std::string> power_on{program->string(), "--power", "1"};
    co_await processes_->run(std::move(power_on), options);
    co_await async::sleep(POWER_ON_PAUSE_S);
  };
  // A throw from either run or pause arrives here as a value, so the caller carries on.
  if (const auto failure = co_await async::attempt(cycle())) {
    log_->debug("Bluetooth reset failed: {}", log::failure_message(failure));
  }
}

std::shared_ptr<ble::AdapterReset> power_cycle_for(
    std::string_view platform, std::shared_ptr<async::ProcessRunner> processes) {
  if (platform != "darwin") {
    return nullptr;
  }
  return std::make_shared<BlueutilPowerCycle>(std::move(processes));
}

}  // namespace quavir_agent::ble
