// The real BLE backend's cost against the fake Bluetooth daemon (a child process on a private
// bus): the time from a payload push on a connected link to the daemon's answer to WriteValue,
// and the resident memory that the desktop module, Qt and a connected link add to the process.

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "ble/client.hpp"
#include "ble/driver_adapter.hpp"
#include "fake_bluez.hpp"
#include "platform/desktop_loader.hpp"
#include "run_loop.hpp"

namespace {

using namespace quavir_agent;

// This process's resident memory in KiB.
double resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stod(line.substr(6));
    }
  }
  return 0.0;
}

using bench::run;

// One daemon and one driver for the process: Qt keeps its system-bus connection for good.
struct Backend {
  testing::FakeBluez bluez{R"({"devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})"};
  double rss_before = 0.0;
  std::shared_ptr<ble::DriverCentral> central;
  std::string failure;

  Backend() {
    bluez.export_environment();
    rss_before = resident_kib();
    const auto load = platform::open_desktop_module(std::filesystem::path(QUAVIR_DESKTOP_MODULE));
    if (!load.module) {
      failure = load.why_not;
      return;
    }
    central = std::make_shared<ble::DriverCentral>(
        load.module->make_ble_driver([](auto, auto, auto) {}, false));
  }
};

void BM_PayloadPushToWriteValue(benchmark::State& state) {
  static Backend backend;
  if (!backend.central) {
    state.SkipWithError(backend.failure.c_str());
    return;
  }
  asio::io_context loop;
  events::AsyncEventBus bus;
  config::BleSettings settings;
  settings.device_address = "C0:FF:EE:00:00:01";
  settings.characteristic_uuid = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";
  ble::BleClient link(loop.get_executor(), settings, bus, {backend.central, nullptr});
  run(loop, link.connect());
  const ble::Bytes payload{'B', 'U', 'S', 'Y'};
  for (auto _ : state) {
    run(loop, link.send_payload(payload));
  }
  // What the module, Qt, the driver's thread and a connected link added to the process.
  state.counters["added_rss_kib"] = resident_kib() - backend.rss_before;
  run(loop, link.stop_persistent_connection());
}
BENCHMARK(BM_PayloadPushToWriteValue)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
