// The whole agent as a user runs it (the built quavir-agent, no graphical session) against the
// fake Bluetooth daemon, the loopback cloud and a headless PipeWire: how soon a recording that
// starts reaches the display, and what the agent costs while nothing happens.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "config/store.hpp"
#include "fake_bluez.hpp"
#include "headless_pipewire.hpp"
#include "loopback_cloud.hpp"
#include "temp_dir.hpp"

namespace {

using namespace quavir_agent;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The agent's CPU time (user and system) in seconds, from /proc/<pid>/stat.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name sits in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last ')'. Skipping two characters also passes the space, which makes the
  // first field read number 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 200 and
    // 50 ticks give 2.5 s.
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status, in KiB.
double status_kib(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) {
      // std::stod skips the blanks before the number and stops at the unit behind it.
      return std::stod(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// Member order matters: the authority signs the identity that the cloud is built with, and the
// process, declared last, is released first, while its peers and its directory still exist.
struct Agent {
  testing::FakeBluez bluez{R"({"devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})"};
  testing::TestAuthority authority;
  std::pair<std::filesystem::path, std::filesystem::path> identity =
      authority.server_for("localhost");
  testing::LoopbackCloud cloud{{false, identity.first, identity.second, 600.0}};
  testing::HeadlessPipeWire pipewire;
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> process;

  explicit Agent(bool verbose = false) {
    auto ok = [](int status, const char* body) {
      return json::array{json::object{{"status", status}, {"body", body}}};
    };
    cloud.script({{"/api/v1/agent/live-status", ok(200, R"({"busy": false})")},
                  {"/api/v1/agent/presence", ok(201, "")},
                  {"/api/v1/agent/battery", ok(200, "")}});
    config::AppSettings settings;
    settings.ble.device_address = "C0:FF:EE:00:00:01";
    settings.ble.characteristic_uuid = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";
    settings.api.url = cloud.base_url();
    settings.api.token = "bench-token";
    // The file must be written before the launch, because the agent is given its path on the
    // command line.
    config::SettingsStore(dir / "config.json").save(settings);
    testing::ChildProcess::Options options;
    options.wait_for_line = false;
    options.environment = bluez.environment();
    options.environment.push_back(pipewire.environment().front());
    options.environment.push_back("SSL_CERT_FILE=" + authority.certificate().string());
    options.environment.push_back("DISPLAY=");
    options.environment.push_back("WAYLAND_DISPLAY=");
    options.output = dir / "agent.log";
    std::vector<std::string> argv{QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string()};
    if (verbose) {
      argv.push_back("--verbose");
    }
    process = std::make_unique<testing::ChildProcess>(std::move(argv), options);
    // Returning only after the first recorded write means that a benchmark starts with an agent
    // that already reaches the display.
    wait_for_writes(1);
  }

  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& line : bluez.records()) {
      n += line.find(R"("call": "write")") != std::string::npos;
    }
    return n;
  }
  void wait_for_writes(std::size_t n) const {
    // Polling every millisecond adds up to about that much, plus the time to read the records, to
    // a latency measured through this wait.
    while (writes() < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Milliseconds of the day of a log line ("2026-12-15 19:44:04,471 DEBUG …").
double log_time_ms(const std::string& line) {
  const auto at = line.find(' ');
  // The 13 characters are the space and the 12 of "19:44:04,471"; a line too short for them yields
  // -1, which callers treat as no time.
  if (at == std::string::npos || line.size() < at + 13) {
    return -1.0;
  }
  const auto clock = line.substr(at + 1, 12);
  // For 19:44:04,471 this is ((19 * 60 + 44) * 60 + 4) * 1000 + 471 = 71044471.
  return ((std::stod(clock.substr(0, 2)) * 60 + std::stod(clock.substr(3, 2))) * 60 +
          std::stod(clock.substr(6, 2))) *
             1000.0 +
         std::stod(clock.substr(9, 3));
}

// Inside the agent: from each detection event that changed the occupancy, as the log shows it, to
// the payload write it led to.
std::vector<double> detection_to_write_ms(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<double> out;
  double detected = -1.0;
  bool changed = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("event=detection.updated") != std::string::npos) {
      detected = log_time_ms(line);
      // Each detection starts a new pairing, so a write that follows a detection without an
      // occupancy change is not counted.
      changed = false;
    } else if (line.find("event=occupancy.changed") != std::string::npos) {
      changed = detected >= 0.0;
    } else if (line.find("event=ble.payload_sent") != std::string::npos && changed) {
      out.push_back(log_time_ms(line) - detected);
      // Clearing both values lets one detection yield one sample at most; later writes wait for a
      // new detection and change.
      detected = -1.0;
      changed = false;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void BM_RecordingToDisplayWrite(benchmark::State& state) {
  Agent agent(true);
  std::vector<double> latencies;
  for (auto _ : state) {
    // Counting from the current total keeps writes of earlier iterations out of the wait.
    const auto before = agent.writes();
    const auto start = Clock::now();
    auto recording = agent.pipewire.record();
    agent.wait_for_writes(before + 1);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Manual time is given in seconds, hence the division.
    state.SetIterationTime(latencies.back() / 1000.0);
    // Ending the recording must cause a second write. Waiting for it, outside the measured span,
    // brings the agent back to free before the next start.
    recording.reset();
    agent.wait_for_writes(before + 2);
  }
  std::sort(latencies.begin(), latencies.end());
  // With 20 iterations this is index 10, the upper of the two middle values.
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["max_ms"] = latencies.back();
  // The log's clock counts milliseconds.
  const auto inside = detection_to_write_ms(agent.dir / "agent.log");
  // The log can also hold the changes at the end of recordings, so this list may be longer than
  // the latencies; without samples the counters are left out.
  if (!inside.empty()) {
    state.counters["inside_median_ms"] = inside[inside.size() / 2];
    state.counters["inside_max_ms"] = inside.back();
  }
}
BENCHMARK(BM_RecordingToDisplayWrite)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_IdleMinute(benchmark::State& state) {
  Agent agent;
  std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up and the first reports are over
  const int pid = agent.process->pid();
  for (auto _ : state) {
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    // The kernel's figures advance in whole ticks, so at 100 ticks per second the result moves in
    // steps of 10 ms.
    state.counters["cpu_ms_per_min"] = (cpu_seconds(pid) - before) * 1000.0;
  }
  state.counters["rss_kib"] = status_kib(pid, "VmRSS");
  // VmHWM is the highest resident size since the process started, so it includes start-up, unlike
  // VmRSS above.
  state.counters["peak_rss_kib"] = status_kib(pid, "VmHWM");
}
BENCHMARK(BM_IdleMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
