#pragma once

#include <memory>

#include "ble/driver.hpp"
#include "desktop/qt_thread.hpp"

namespace quavir_agent::desktop {

/// The BLE driver on Qt Bluetooth. Every Qt object lives on the driver's Qt thread; operations
/// are handed to it and complete from it.
std::shared_ptr<ble::driver::Driver> make_qt_ble_driver(std::shared_ptr<QtThread> thread);

}  // namespace quavir_agent::desktop
