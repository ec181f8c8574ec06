#pragma once

#include <memory>

#include "async/process.hpp"
#include "ble/platform.hpp"
#include "log/logging.hpp"

namespace quavir_agent::platform {

/// The Bluetooth power cycle with the `blueutil` tool, wherever it is found on the search path:
/// power off, 2 s, power on, 5 s. Each run of the tool is limited to 10 s; its output goes to the
/// agent's own.
class BlueutilPowerCycle final : public ble::AdapterReset {
 public:
  explicit BlueutilPowerCycle(std::shared_ptr<async::ProcessRunner> processes);
  async::Awaitable<void> power_cycle() override;

 private:
  std::shared_ptr<async::ProcessRunner> _processes;
  log::Logger _log;
};

}  // namespace quavir_agent::platform
