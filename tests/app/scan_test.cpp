#include "app/scan.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "ble/simulated.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::app {
namespace {

TEST(ScanListing, StrongestFirstWithUnknownsLast) {
  testing::VirtualLoop loop;
  ble::InMemoryDisplay central("55:55");
  central.name = "QUAVIR";
  // -999, 0 and no value all count as unknown strength. Sorted as plain numbers, 0 would come
  // first as the strongest.
  central.rssi = -999;
  central.other_devices = {
      {"11:11", "Keyboard", -40, nullptr},
      {"22:22", "Zero", 0, nullptr},
      {"33:33", "", std::nullopt, nullptr},
      {"44:44", std::nullopt, -70, nullptr},
  };
  std::ostringstream out;
  loop.run(scan_ble(central, out));
  // Known strengths come first, -40 before -70, then the three unknown ones. Only the order treats
  // them alike: the reading is printed as received, and "?" appears just where there is none. An
  // empty and an absent name both become "(unnamed)".
  EXPECT_EQ(out.str(),
            "Scanning for BLE devices (10 s)…\n"
            "\n"
            "Found 5 device(s):\n"
            "\n"
            "  11:11  Keyboard  (RSSI -40 dBm)\n"
            "  44:44  (unnamed)  (RSSI -70 dBm)\n"
            "  22:22  Zero  (RSSI 0 dBm)\n"
            "  33:33  (unnamed)  (RSSI ? dBm)\n"
            "  55:55  QUAVIR  (RSSI -999 dBm)\n"
            "\n"
            "Copy your QUAVIR display's address into the Device settings page.\n");
  ASSERT_EQ(central.scans().size(), 1u);
  EXPECT_EQ(central.scans()[0].first, async::Seconds(10.0));
  // No service filter, unlike automatic discovery: the listing is to show whatever is nearby.
  EXPECT_EQ(central.scans()[0].second, std::nullopt);
}

TEST(ScanListing, NothingFound) {
  testing::VirtualLoop loop;
  ble::InMemoryDisplay central("55:55");
  // Takes the simulated display itself out of the results, so the scan comes back empty.
  central.reachable = false;
  std::ostringstream out;
  loop.run(scan_ble(central, out));
  EXPECT_EQ(out.str(),
            "Scanning for BLE devices (10 s)…\n"
            "\n"
            "No devices found.\n"
            "Make sure your QUAVIR display is powered on and not already connected to another "
            "host.\n");
}

}  // namespace
}  // namespace quavir_agent::app
