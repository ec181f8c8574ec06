// The built quavir-agent against peers that misbehave on a seeded schedule: the loopback cloud
// (time-outs, resets in the middle of an answer, truncated and oversized bodies, non-JSON, 401
// storms with every form of Retry-After, 5xx series), the fake Bluetooth daemon (refused and
// never-resolving connections, failed writes, links dropped in the middle of a write, the adapter
// switched off for a moment, the daemon restarted) and PipeWire (microphones opened and closed,
// the daemon restarted). Then a calm spell, after which the display must show what the last state
// calls for, the program must hold no more descriptors or threads than before the faults, and it
// must end cleanly on SIGTERM without a word from the sanitizers.
//
// QUAVIR_FAULT_SEED picks another schedule, QUAVIR_FAULT_SECONDS another length of the faults.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent_peers.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

namespace quavir_agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

json::object script(const char* live_status, std::optional<unsigned> fault_seed) {
  auto s = testing::agent_script(live_status);
  if (fault_seed) {
    // A hang longer than the session's 5 s limit for one request.
    s["faults"] = json::object{{"seed", *fault_seed}, {"rate", 0.5}, {"hang_seconds", 7}};
  }
  return s;
}

std::string bluez_config(std::optional<unsigned> fault_seed) {
  std::string faults;
  if (fault_seed) {
    faults = R"(, "faults": {"seed": )" + std::to_string(*fault_seed) + R"(, "rate": 0.5})";
  }
  return R"({"powered": true, "devices": [{"address": "C0:FF:EE:00:00:01", "name": "QUAVIR",
             "rssi": -40, "display": true, "battery": 64}])" +
         faults + "}";
}

// What a process holds: its open descriptors and the names of its threads.
struct Holdings {
  int descriptors = 0;
  std::multiset<std::string> threads;
};

Holdings holdings_of(int pid) {
  Holdings h;
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
    ++h.descriptors;
  }
  for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
    auto name = testing::read_file(task.path() / "comm");
    h.threads.insert(name.substr(0, name.find('\n')));
  }
  return h;
}

std::string describe(const Holdings& h) {
  std::string out = std::to_string(h.descriptors) + " descriptors, threads:";
  for (const auto& name : h.threads) {
    out += " " + name;
  }
  return out;
}

// Says which phase a long run is in, so that a time-out shows where it stood.
void phase(const char* name) {
  std::printf("fault peers: %s\n", name);
  std::fflush(stdout);
}

// Running, not a zombie.
bool alive(int pid) {
  try {
    const auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.find(") ");
    return state != std::string::npos && stat[state + 2] != 'Z';
  } catch (const std::exception&) {
    return false;
  }
}

TEST(FaultPeers, AgentRidesOutMisbehavingPeersAndEndsOnTheRightPayload) {
  const char* seed_text = std::getenv("QUAVIR_FAULT_SEED");
  const unsigned seed =
      seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261215U;
  const char* seconds_text = std::getenv("QUAVIR_FAULT_SECONDS");
  const double chaos_seconds = seconds_text ? std::atof(seconds_text) : 45.0;
  SCOPED_TRACE("QUAVIR_FAULT_SEED=" + std::to_string(seed));

  testing::FakeBluez bluez(bluez_config(std::nullopt));
  testing::TestAuthority authority;
  const auto [certificate, key] = authority.server_for("localhost");
  testing::LoopbackCloud cloud({false, certificate, key, 30.0});
  cloud.script(script(R"({"busy": false})", std::nullopt));
  testing::TempDir pipewire_run;
  auto pipewire = std::make_unique<testing::HeadlessPipeWire>(pipewire_run.path());

  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url(), "fault-token");
  auto agent = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string(),
                               "--verbose"},
      testing::agent_options(bluez, *pipewire, authority, dir / "agent.log"));
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  auto last_written = [&] { return bluez.last_written(); };
  auto polls = [&] { return testing::live_status_polls(cloud); };

  // Settled: the display shows the free state.
  phase("settling");
  ASSERT_TRUE(
      testing::eventually([&] { return last_written() == testing::written_as("FREE"); }, 30.0))
      << log();
  std::this_thread::sleep_for(2s);
  const auto before = holdings_of(agent->pid());

  // The faults: the peers misbehave on their own schedules, and this one changes what the user
  // does and restarts the daemons.
  phase("faults");
  std::mt19937 random(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const char* statuses[] = {R"({"busy": false})", R"({"busy": true, "payload": "In a meeting"})",
                            R"({"busy": false, "upcoming": true, "payload": "Soon"})"};
  cloud.script(script(statuses[pick(3)], seed));
  bluez.configure(bluez_config(seed));
  std::unique_ptr<testing::ChildProcess> recording;
  std::map<std::string, int> restarts;
  // Each daemon restarted at most twice a minute of faults, and twice in a shorter run.
  const int most_restarts = std::max(2, static_cast<int>(chaos_seconds / 30.0));
  const auto chaos_end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(int(chaos_seconds * 1000));
  while (std::chrono::steady_clock::now() < chaos_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + pick(2500)));
    ASSERT_TRUE(alive(agent->pid())) << log();
    switch (pick(10)) {
      case 0:
      case 1:
        cloud.script(script(statuses[pick(3)], seed));
        break;
      case 2:
      case 3:
      case 4:
        if (recording) {
          recording.reset();
        } else {
          recording = pipewire->record();
        }
        break;
      case 5:
        if (restarts["bluetooth_daemon"] < most_restarts) {
          bluez.restart_daemon();
          ++restarts["bluetooth_daemon"];
        }
        break;
      case 6:
        if (restarts["pipewire"] < most_restarts) {
          recording.reset();
          pipewire.reset();
          pipewire = std::make_unique<testing::HeadlessPipeWire>(pipewire_run.path());
          ++restarts["pipewire"];
        }
        break;
      default:
        break;  // the peers' own faults only
    }
  }

  // Calm: peers that behave, nobody on the microphone, a cloud that says free and then busy.
  phase("calm");
  recording.reset();
  bluez.configure(bluez_config(std::nullopt));
  cloud.script(script(R"({"busy": false})", std::nullopt));
  const int polls_at_calm = polls();
  // Two polls answered calmly. The poll may still be backing off from the last 401s: seconds
  // mostly, its 300 s ceiling at worst.
  ASSERT_TRUE(testing::eventually([&] { return polls() >= polls_at_calm + 2; }, 320.0)) << log();
  ASSERT_TRUE(
      testing::eventually([&] { return last_written() == testing::written_as("FREE"); }, 60.0))
      << log();
  cloud.script(script(R"({"busy": true, "payload": "Back at 3"})", std::nullopt));
  ASSERT_TRUE(
      testing::eventually([&] { return last_written() == testing::written_as("Back at 3"); }, 30.0))
      << log();
  std::this_thread::sleep_for(3s);
  const auto after = holdings_of(agent->pid());
  // The same threads, and no more descriptors than before give or take the cloud connection
  // (open or closed at the moment of the count).
  EXPECT_EQ(after.threads, before.threads)
      << "before: " << describe(before) << "\nafter: " << describe(after);
  EXPECT_LE(after.descriptors, before.descriptors + 1)
      << "before: " << describe(before) << "\nafter: " << describe(after);

  phase("stop");
  EXPECT_EQ(agent->stop(SIGTERM, 30.0), 0) << log();
  const auto text = log();
  for (const char* report :
       {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
    EXPECT_EQ(text.find(report), std::string::npos) << report << "\n" << text;
  }
  EXPECT_EQ(text.find("fault-token"), std::string::npos);

  int injected = 0;
  std::string figures;
  for (const auto& source : {cloud.faults(), bluez.faults(), restarts}) {
    for (const auto& [kind, count] : source) {
      injected += count;
      figures += " " + kind + "=" + std::to_string(count);
    }
  }
  EXPECT_GT(injected, 0);
  std::printf(
      "fault peers: seed %u, %.0f s of faults, %d requests, %zu display writes, %d faults:%s\n",
      seed, chaos_seconds, static_cast<int>(cloud.requests().size()), bluez.written().size(),
      injected, figures.c_str());
}

// Log-off away from the desk: the display out of range, or in range but refusing every write, and
// SIGTERM at a random moment, mostly while a scan, a connect or a write is in flight. Every run
// ends with status 0 and no sanitizer's report, and a refusing display is connected at most once
// per retry period.
TEST(FaultPeers, SigtermAtRandomMomentsWithTheDisplayOutOfRangeOrRefusingWrites) {
  const char* seed_text = std::getenv("QUAVIR_FAULT_SEED");
  const unsigned seed =
      seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261215U;
  SCOPED_TRACE("QUAVIR_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const struct {
    const char* name;
    std::string bluez;
  } modes[] = {
      {"out of range", R"({"powered": true, "devices": []})"},
      {"refusing writes", R"({"powered": true, "fail_writes": true, "devices": [
          {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})"},
  };
  testing::TestAuthority authority;
  const auto [certificate, key] = authority.server_for("localhost");
  testing::LoopbackCloud cloud({false, certificate, key, 30.0});
  cloud.script(script(R"({"busy": true, "payload": "In a meeting"})", std::nullopt));
  testing::TempDir pipewire_run;
  testing::HeadlessPipeWire pipewire(pipewire_run.path());
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    phase(mode.name);
    testing::FakeBluez bluez(mode.bluez);
    for (int run = 0; run < 3; ++run) {
      testing::TempDir dir;
      testing::write_agent_settings(dir / "config.json", cloud.base_url(), "fault-token");
      const auto connects_before = [&] {
        int n = 0;
        for (const auto& record : bluez.records()) {
          n += record.find(R"("call": "connect")") != std::string::npos ? 1 : 0;
        }
        return n;
      };
      const int connects_at_start = connects_before();
      const auto started = std::chrono::steady_clock::now();
      testing::ChildProcess agent(
          {QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string(), "--verbose"},
          testing::agent_options(bluez, pipewire, authority, dir / "agent.log"));
      const int wait_ms = std::uniform_int_distribution<int>(2000, 12000)(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      const double ran =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const auto status = agent.stop(SIGTERM, 30.0);
      const auto text = testing::read_file(dir / "agent.log");
      EXPECT_EQ(status, 0) << "SIGTERM after " << wait_ms << " ms\n" << text;
      for (const char* report :
           {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
        EXPECT_EQ(text.find(report), std::string::npos) << report << "\n" << text;
      }
      const int connects = connects_before() - connects_at_start;
      EXPECT_LE(connects, static_cast<int>(ran / 5.0) + 2) << "in " << ran << " s\n" << text;
    }
  }
}

}  // namespace
}  // namespace quavir_agent
