// Loading and saving a full settings file (the save includes its flushes to stable storage).

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "config/store.hpp"

namespace {

using namespace quavir_agent;

// The fields not set here keep their defaults; the busy text holds a non-ASCII letter, so the file
// carries multi-byte UTF-8.
config::AppSettings full_settings() {
  config::AppSettings s;
  s.ble.device_address = "C9:5A:12:77:0B:3E";
  s.ble.characteristic_uuid = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";
  s.ble.service_uuid = "a1b2c3d4-e5f6-7890-abcd-ef1234567891";
  s.ble.busy_payload = "Im Gespräch";
  s.api.token = "agt_5f2c9d1e7b3a4c6d8e0f1a2b3c4d5e6f";
  s.telemetry.endpoint = "https://telemetry.example/ingest";
  return s;
}

struct Folder {
  Folder() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and its result is the new folder's path.
    auto pattern = (std::filesystem::temp_directory_path() / "quavir-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void BM_SettingsLoad(benchmark::State& state) {
  Folder folder;
  config::SettingsStore store(folder.path / "config.json");
  // One save before the loop gives every load a file to read and stays out of the measured time.
  store.save(full_settings());
  for (auto _ : state) {
    auto settings = store.load();
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_SettingsLoad);

void BM_SettingsSave(benchmark::State& state) {
  Folder folder;
  config::SettingsStore store(folder.path / "config.json");
  // Built once outside the loop, so that only saving is timed; from the second iteration on, the
  // file already exists.
  const auto settings = full_settings();
  for (auto _ : state) {
    store.save(settings);
  }
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

}  // namespace
