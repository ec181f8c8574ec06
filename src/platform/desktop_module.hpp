#pragma once

// The interface of the desktop module (the Qt code, opened at run time): plain C++, no Asio and
// no Qt types, so that the executable and the module share neither.

#include <functional>
#include <memory>
#include <string_view>

#include "ble/driver.hpp"

namespace quavir_agent::desktop {

/// Raised whenever the interface below changes; the module refuses a caller built for another.
inline constexpr int MODULE_INTERFACE_VERSION = 1;

/// The module's file, next to the executable.
#if defined(_WIN32)
inline constexpr std::string_view MODULE_FILE = "quavir-desktop.dll";
#else
inline constexpr std::string_view MODULE_FILE = "quavir-desktop.so";
#endif
/// The module's one exported function: `DesktopModule* quavir_desktop_module(int version)`.
inline constexpr const char* MODULE_ENTRY = "quavir_desktop_module";

enum class LogLevel { debug, info, warning, error };

/// Where the module's log lines go: the level, the logger's name and the message. Called from
/// the module's threads.
using ModuleLog =
    std::function<void(LogLevel level, std::string_view logger, std::string_view message)>;

class DesktopModule {
 public:
  virtual ~DesktopModule() = default;

  /// A BLE driver on the platform's Bluetooth, running on a Qt thread of its own that ends with
  /// the driver (and its peripherals). Qt's own log lines reach `log` only when `verbose`.
  virtual std::shared_ptr<ble::driver::Driver> make_ble_driver(ModuleLog log, bool verbose) = 0;
};

using ModuleEntry = DesktopModule* (*)(int interface_version);

}  // namespace quavir_agent::desktop
