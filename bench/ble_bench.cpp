// The real BLE backend's cost against the fake Bluetooth daemon (a child process on a private
// bus): the time from a payload push on a connected link to the daemon's answer to WriteValue,
// and the resident memory that the central and a connected link add to the process.

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "ble/bluez/central.hpp"
#include "ble/client.hpp"
#include "fake_bluez.hpp"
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

// One daemon for the process; the central runs on each run's loop.
struct Backend {
  testing::FakeBluez bluez{R"({"devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})"};
  double rss_before = 0.0;
  std::shared_ptr<ble::bluez::Central> central;

  Backend() {
    bluez.export_environment();
    rss_before = resident_kib();
    central = std::make_shared<ble::bluez::Central>();
  }
};

void BM_PayloadPushToWriteValue(benchmark::State& state) {
  static Backend backend;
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
  // What the central, its bus connection and a connected link added to the process.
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
