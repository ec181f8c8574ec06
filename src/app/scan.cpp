/*
 * Runs one 10 s scan, orders the devices found by signal strength and writes them as a text list,
 * ending early with a hint when there are none.
 */
#include "app/scan.hpp"

#include <algorithm>

namespace quavir_agent::app {
namespace {

constexpr async::Seconds SCAN_SECONDS{10.0};

// Sort key for the listing: a missing reading and a reading of 0 both become -999 and go last.
// Readings of -71, 0 and -48 are listed as -48, -71, 0.
int signal_key(const ble::DiscoveredDevice& device) {
  return device.rssi && *device.rssi != 0 ? *device.rssi : -999;
}

}  // namespace

async::Awaitable<void> scan_ble(ble::BleCentral& central, std::ostream& out) {
  out << "Scanning for BLE devices (10 s)…" << std::endl;  // shown while the scan runs
  auto devices = co_await central.scan(SCAN_SECONDS, std::nullopt);
  if (devices.empty()) {
    out << "\nNo devices found.\nMake sure your QUAVIR display is powered on and not already "
           "connected to another host.\n"
        << std::flush;
    co_return;
  }
  out << "\nFound " << devices.size() << " device(s):\n\n";
  // Stable, so devices with equal keys keep the order in which the scan gave them.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const auto& a, const auto& b) { return signal_key(a) > signal_key(b); });
  for (const auto& device : devices) {
    const bool named = device.name && !device.name->empty();
    out << "  " << device.address << "  " << (named ? *device.name : "(unnamed)") << "  (RSSI "
        << (device.rssi ? std::to_string(*device.rssi) : "?") << " dBm)\n";
  }
  out << "\nCopy your QUAVIR display's address into the Device settings page.\n" << std::flush;
}

}  // namespace quavir_agent::app
