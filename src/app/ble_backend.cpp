/*
 * Chooses the BLE backend at compile time: the D-Bus central on Linux, elsewhere a driver from the
 * desktop module, whose log lines are routed into the agent's own loggers.
 */
#include "app/ble_backend.hpp"

#if defined(__linux__)
#include "ble/bluez/central.hpp"
#else
#include "ble/driver_adapter.hpp"
#include "log/logging.hpp"
#include "platform/desktop_loader.hpp"
#endif

namespace quavir_agent::app {

std::shared_ptr<ble::BleCentral> open_ble_central(bool verbose) {
#if defined(__linux__)
  // No Qt: the daemon's D-Bus API on the agent's own loop.
  (void)verbose;
  return std::make_shared<ble::bluez::Central>();
#else
  const auto load = platform::open_desktop_module();
  if (!load.module) {
    log::get_logger("app")->warn("The desktop module could not be loaded: {}", load.why_not);
    return nullptr;
  }
  auto route = [](desktop::LogLevel level, std::string_view logger, std::string_view message) {
    // Indexed by the numeric value of desktop::LogLevel, so the order must match that enum: value
    // 2 gives warn.
    static constexpr spdlog::level::level_enum LEVELS[] = {
        spdlog::level::debug, spdlog::level::info, spdlog::level::warn, spdlog::level::err};
    // Passed as an argument, not as the format, so braces in a message stay plain text.
    log::get_logger(std::string(logger))->log(LEVELS[static_cast<int>(level)], "{}", message);
  };
  return std::make_shared<ble::DriverCentral>(load.module->make_ble_driver(route, verbose));
#endif
}

}  // namespace quavir_agent::app
