#pragma once

#include <memory>
#include <string_view>

#include "async/process.hpp"
#include "ble/platform.hpp"
#include "log/logging.hpp"

namespace quavir_agent::ble {

/// The Bluetooth power cycle with the `blueutil` tool, wherever it is found on the search path:
/// power off, 2 s, power on, 5 s. Each run of the tool is limited to 10 s; its output goes to the
/// agent's own.
class BlueutilPowerCycle final : public ble::AdapterReset {
 public:
  explicit BlueutilPowerCycle(std::shared_ptr<async::ProcessRunner> processes);
  async::Awaitable<void> power_cycle() override;

 private:
  std::shared_ptr<async::ProcessRunner> processes_;
  log::Logger log_;
};

/// The power cycle for `platform` (as app::platform_name() gives it): the `blueutil` one on macOS
/// ("darwin"), whose stack keeps reporting a vanished device as not found until Bluetooth is
/// switched off and on; none (null) elsewhere, where no tool is run at all.
std::shared_ptr<ble::AdapterReset> power_cycle_for(std::string_view platform,
                                                   std::shared_ptr<async::ProcessRunner> processes);

}  // namespace quavir_agent::ble
