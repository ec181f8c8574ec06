#pragma once

#include <memory>

#include "ble/platform.hpp"

namespace quavir_agent::app {

/// This system's BLE backend: on Linux the Bluetooth daemon's D-Bus API, driven from the event
/// loop of its first use; elsewhere Qt's, through the desktop module, with Qt's own log lines
/// passed on when `verbose`, or null (and a WARNING that says why) when the module cannot be
/// opened.
std::shared_ptr<ble::BleCentral> open_ble_central(bool verbose);

}  // namespace quavir_agent::app
