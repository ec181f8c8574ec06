#pragma once

#include <ostream>

#include "ble/platform.hpp"

namespace quavir_agent::app {

/// The scan listing: scans 10 s for every nearby BLE device and prints them to `out`, strongest
/// signal first, so that the user can copy the display's address into the dashboard.
async::Awaitable<void> scan_ble(ble::BleCentral& central, std::ostream& out);

}  // namespace quavir_agent::app
