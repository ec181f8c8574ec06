// The wall clock set hours forward and then back under the running agent (a wake after a long
// sleep, a time-zone or NTP correction), through libfaketime, while its monotonic clocks go on.
// The agent's timers follow the monotonic clock only: the cloud poll keeps its pace and the
// display follows the cloud across both jumps.

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_peers.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

namespace quavir_agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Seconds since the epoch of the first and the last time stamp in the log.
std::pair<std::time_t, std::time_t> stamp_range(const std::string& log) {
  std::time_t first = 0;
  std::time_t last = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::tm tm{};
    std::istringstream in(line);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) {
      continue;
    }
    const auto t = ::timegm(&tm);
    first = first == 0 ? t : first;
    last = t;
  }
  return {first, last};
}

TEST(WallClock, JumpsForwardAndBackLeaveTheTimersAlone) {
  ASSERT_TRUE(std::filesystem::exists(FAKETIME)) << "libfaketime is not installed";
  testing::FakeBluez bluez(R"({"devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  testing::TestAuthority authority;
  const auto [certificate, key] = authority.server_for("localhost");
  testing::LoopbackCloud cloud({false, certificate, key, 30.0});
  cloud.script(testing::agent_script(R"({"busy": false})"));
  testing::HeadlessPipeWire pipewire;

  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url(), "clock-token");

  // The offset from the real time, read again at every call.
  const auto offset = dir / "faketime";
  testing::write_file(offset, "+0\n");
  auto options = testing::agent_options(bluez, pipewire, authority, dir / "agent.log");
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment.insert(
      options.environment.end(),
      {std::string("LD_PRELOAD=") + FAKETIME, "FAKETIME_TIMESTAMP_FILE=" + offset.string(),
       "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
       // AddressSanitizer wants to come first; libfaketime only wraps the clock functions.
       std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
           "verify_asan_link_order=0"});
  testing::ChildProcess agent(
      {QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string(), "--verbose"}, options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  auto polls = [&] { return testing::live_status_polls(cloud); };
  auto polls_in_four_seconds = [&] {
    const int start = polls();
    std::this_thread::sleep_for(4s);
    return polls() - start;
  };
  auto shows = [&](const std::string& text) {
    return testing::eventually([&] { return bluez.last_written() == testing::written_as(text); },
                               10.0);
  };

  ASSERT_TRUE(shows("FREE")) << log();
  EXPECT_GE(polls_in_four_seconds(), 3) << log();

  // Three hours forward: nothing fires early, nothing piles up.
  testing::write_file(offset, "+3h\n");
  const int forward = polls_in_four_seconds();
  EXPECT_GE(forward, 3) << log();
  EXPECT_LE(forward, 5) << log();
  cloud.script(testing::agent_script(R"({"busy": true, "payload": "In a meeting"})"));
  EXPECT_TRUE(shows("In a meeting")) << log();
  // The agent logs the write a moment after the display took it.
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto [first, last] = stamp_range(log());
        return last - first >= 3 * 3600 - 60;
      },
      10.0))
      << "libfaketime did not move the wall clock\n"
      << log();

  // Then an hour behind the real time: four hours back, and the timers go on all the same.
  testing::write_file(offset, "-1h\n");
  EXPECT_GE(polls_in_four_seconds(), 3) << log();
  cloud.script(testing::agent_script(R"({"busy": false})"));
  EXPECT_TRUE(shows("FREE")) << log();

  EXPECT_EQ(agent.stop(SIGTERM, 30.0), 0) << log();
}

}  // namespace
}  // namespace quavir_agent
