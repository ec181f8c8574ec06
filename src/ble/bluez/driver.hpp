#pragma once

#include <memory>

#include "async/asio.hpp"
#include "ble/driver.hpp"

namespace quavir_agent::ble {

/// The BLE driver on the Bluetooth daemon's own D-Bus API (org.bluez on the system bus), run on
/// `loop`: the loop waits on the bus connection, and no thread is started. Every operation and
/// completion is on the loop's thread. Signals are taken only from the daemon's current owner of
/// org.bluez; the daemon going away, or the bus connection lost, drops every link.
std::shared_ptr<ble::driver::Driver> make_bluez_driver(async::Executor loop);

}  // namespace quavir_agent::ble
