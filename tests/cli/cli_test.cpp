// Runs the built quavir-agent program and checks what it prints and how it ends.

#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.hpp"
#include "config/store.hpp"
#include "eventually.hpp"
#include "fake_bluez.hpp"
#include "platform/process_runner.hpp"
#include "temp_dir.hpp"
#include "unix_socket.hpp"

namespace quavir_agent {
namespace {

// Runs the program with `args`, and with `environment` ("NAME=value", or env's own "-u NAME")
// applied to this process's.
async::ProcessResult agent(const std::vector<std::string>& args,
                           const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(QUAVIR_AGENT_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::run_process_blocking(argv[0], argv, {true, async::Seconds(60.0)});
}

// No system bus at all: the platform's Bluetooth is unreachable, at once.
const std::vector<std::string> NO_BLUETOOTH = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(Cli, HelpDescribesEveryOption) {
  const auto result = agent({"--help"}, {"-u", "XDG_CONFIG_HOME", "HOME=/home/desk"});
  EXPECT_EQ(result.exit_status, 0);
  for (const char* text :
       {"QUAVIR local agent", "--config", "Path to the local settings JSON file",
        "Scan for nearby BLE devices and print their addresses",
        "Run a full offline simulation without BLE hardware",
        "Simulation scenario to execute when --simulate is enabled",
        "Scale factor for simulation delays; use 0 for near-instant runs",
        "Launch a desktop UI to visualize the simulation", "--verbose", "--version",
        // Option lines as a manual page writes them.
        "--config FILE ", "--delay-scale FACTOR ", "--scenario default|bounce|camera-only|manual",
        // What a bare run does, where the settings are, and what the exit statuses mean.
        "Without options the agent runs until it is stopped",
        "Settings: ~/.config/quavir-agent/config.json (another file with --config)",
        "Exit status:\n  0  success, also after a requested stop\n  1  the first pairing failed",
        "  5  --status or --set found no running agent\n", "--set busy|free|auto ",
        "--for DURATION ", "--until HH:MM ", "--text WORDS "}) {
    EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n" << result.output;
  }
  for (const char* stray : {"Needs:", "FLOAT", "TEXT"}) {
    EXPECT_EQ(result.output.find(stray), std::string::npos) << stray << "\n" << result.output;
  }
}

TEST(Cli, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--config"},
      {"--delay-scale", "fast"},
      {"--delay-scale", "inf"},
      {"--delay-scale", "nan"},
      {"--delay-scale", "1e999"},
      {"--delay-scale", "0x10"},
      {"--scenario", "party"},
      {"--simulate", "--scenario", "Bounce"},
      {"stray"},
      {"--json"},
      {"--set", "away"},
      {"--for", "30m"},
      {"--set", "busy", "--for", "30m", "--until", "15:00"},
      {"--set", "auto", "--text", "x"},
      {"--set", "free", "--text", "Lunch"},
      {"--set", "busy", "--status"},
      {"--set", "busy", "--simulate"},
  };
  for (const auto& args : cases) {
    const auto result = agent(args);
    EXPECT_EQ(result.exit_status, 2) << args[0];
    EXPECT_TRUE(result.error_output.starts_with("usage: quavir-agent")) << result.error_output;
    EXPECT_NE(result.error_output.find("quavir-agent: error: "), std::string::npos);
    EXPECT_EQ(result.output, "");
  }
}

// A status set by hand that cannot be set is refused before any agent is asked, and nothing is
// changed; without a running agent it says so.
TEST(Cli, SetRefusesWhatCannotBeSetAndSaysWhenNoAgentRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{"--set", "busy", "--for", "0m"}, "is zero"},
      {{"--set", "busy", "--for", "-5m"}, "negative"},
      {{"--set", "busy", "--for", "8d"}, "more than a week"},
      {{"--set", "busy", "--for", "soon"}, "cannot be read"},
      {{"--set", "busy", "--until", "25:00"}, "cannot be read"},
      {{"--set", "busy", "--until", "00:00"}, "already passed"},
      {{"--set", "busy", "--text", std::string(513, 'x')}, "more than the display takes"},
      {{"--set", "busy", "--text", "Back\x1b[2J"}, "control character"},
      {{"--set", "busy", "--text", "caf\xc3"}, "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back().substr(0, 20));
    const auto result = agent(c.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.error_output.find(c.why), std::string::npos) << result.error_output;
    EXPECT_NE(result.error_output.find("nothing was changed"), std::string::npos);
    EXPECT_EQ(result.error_output.find('\x1b'), std::string::npos);  // shown escaped
  }
  const auto result = agent({"--set", "busy", "--for", "30m"});
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_NE(result.error_output.find("quavir-agent is not running"), std::string::npos)
      << result.error_output;
}

TEST(Cli, RepeatedOptionsTakeTheLastValue) {
  const auto result =
      agent({"--simulate", "--scenario", "bounce", "--scenario", "camera-only", "--delay-scale",
             "5", "--delay-scale", "0", "--verbose", "--simulate"});
  EXPECT_EQ(result.exit_status, 0) << result.error_output;
  EXPECT_NE(result.error_output.find("'scenario': 'camera-only', 'delay_scale': 0.0"),
            std::string::npos)
      << result.error_output;
  EXPECT_NE(result.error_output.find("'source': 'sim:camera-only'"), std::string::npos);
}

TEST(Cli, HelpWinsOverEverythingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--simulate", "--help"}, {"--scenario", "party", "-h"}, {"--bogus", "--help"}}) {
    const auto result = agent(args);
    EXPECT_EQ(result.exit_status, 0) << args[0];
    EXPECT_NE(result.output.find("QUAVIR local agent"), std::string::npos);
    EXPECT_EQ(result.error_output, "");
  }
}

TEST(Cli, Version) {
  const auto result = agent({"--version"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.output.starts_with("quavir-agent ")) << result.output;
}

TEST(Cli, ScanWinsOverSimulateAndAFailedScanSaysWhy) {
  const auto result =
      agent({"--simulate", "--scan", "--delay-scale", "0", "--verbose"}, NO_BLUETOOTH);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.output, "Scanning for BLE devices (10 s)…\n");
  EXPECT_NE(result.error_output.find(
                "quavir-agent: error: BLE scan failed: the system bus cannot be reached: "),
            std::string::npos)
      << result.error_output;
  EXPECT_EQ(result.error_output.find("simulation"), std::string::npos);
}

TEST(Cli, ScanListsNearbyDevicesStrongestFirst) {
  testing::FakeBluez bluez(R"({"devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true},
    {"address": "C0:FF:EE:00:00:02", "rssi": 0},
    {"address": "C0:FF:EE:00:00:03", "name": "Headphones"},
    {"address": "C0:FF:EE:00:00:04", "name": "Desk lamp", "rssi": -70}]})");
  const auto result = agent({"--scan"}, bluez.environment());
  EXPECT_EQ(result.exit_status, 0) << result.error_output;
  // A reading of 0 dBm is shown as such and sorted as an unknown strength; a device without a
  // reading shows "?".
  EXPECT_EQ(result.output,
            "Scanning for BLE devices (10 s)…\n"
            "\n"
            "Found 4 device(s):\n"
            "\n"
            "  C0:FF:EE:00:00:01  QUAVIR  (RSSI -40 dBm)\n"
            "  C0:FF:EE:00:00:04  Desk lamp  (RSSI -70 dBm)\n"
            "  C0:FF:EE:00:00:02  (unnamed)  (RSSI 0 dBm)\n"
            "  C0:FF:EE:00:00:03  Headphones  (RSSI ? dBm)\n"
            "\n"
            "Copy your QUAVIR display's address into the Device settings page.\n");
  EXPECT_EQ(result.error_output, "");

  testing::FakeBluez nobody_near(R"({"devices": []})");
  const auto none = agent({"--scan"}, nobody_near.environment());
  EXPECT_EQ(none.exit_status, 0);
  EXPECT_EQ(none.output,
            "Scanning for BLE devices (10 s)…\n"
            "\n"
            "No devices found.\n"
            "Make sure your QUAVIR display is powered on and not already connected to another "
            "host.\n");
}

// Without a graphical session no mode loads Qt, the scan included (Bluetooth is the daemon's D-Bus
// API): the dynamic loader's own account of the files it opened (LD_DEBUG) names no Qt library.
TEST(Cli, NoModeLoadsQtWithoutAGraphicalSession) {
  const std::vector<std::string> headless = {
      "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "LD_DEBUG=files", NO_BLUETOOTH[0]};
  const std::vector<std::vector<std::string>> cases = {
      {"--simulate", "--delay-scale", "0"}, {"--help"}, {"--version"}, {"--bogus"}, {"--scan"}};
  for (const auto& args : cases) {
    const auto result = agent(args, headless);
    EXPECT_NE(result.error_output.find("file=libc.so.6"), std::string::npos) << args[0];
    EXPECT_EQ(result.error_output.find("libQt6"), std::string::npos) << args[0];
  }
}

// Without a graphical session the viewer says it cannot open a window (the simulation does not
// run instead).
TEST(Cli, ViewerWinsOverSimulate) {
  const auto result = agent({"--simulate", "--simulate-ui", "--delay-scale", "0", "--verbose"},
                            {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"});
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_NE(result.error_output.find("quavir-agent: error: the simulation viewer"),
            std::string::npos)
      << result.error_output;
  EXPECT_EQ(result.error_output.find("event="), std::string::npos);
}

TEST(Cli, VerboseSimulationShowsEveryEventInOrder) {
  const auto result = agent({"--simulate", "--delay-scale", "0", "--verbose"});
  EXPECT_EQ(result.exit_status, 0) << result.error_output;
  // The session's own events in their order; the display link's in theirs, in between.
  std::vector<std::string> session;
  std::vector<std::string> link;
  for (const auto& line : lines_of(result.error_output)) {
    if (line.find(" INFO app ") != std::string::npos) {
      continue;  // the summary
    }
    const auto at = line.find(" DEBUG app event=");
    ASSERT_NE(at, std::string::npos) << line;
    const auto start = at + 17;
    const auto topic = line.substr(start, line.find(' ', start) - start);
    (topic.starts_with("ble.") ? link : session).push_back(topic);
  }
  EXPECT_EQ(session, (std::vector<std::string>{
                         "app.started", "simulation.started", "detection.updated",
                         "detection.updated", "occupancy.changed", "detection.updated",
                         "occupancy.changed", "simulation.completed", "app.stopping"}));
  EXPECT_EQ(link, (std::vector<std::string>{"ble.connecting", "ble.connected", "ble.payload_sent",
                                            "ble.payload_sent", "ble.disconnected"}));
  EXPECT_NE(result.error_output.find("payload_hex': '42555359'"), std::string::npos);
}

// Without --verbose a person still learns what happened, in two lines, and no event lines.
TEST(Cli, PlainSimulationTellsWhatHappenedInTwoLines) {
  const auto result = agent({"--simulate", "--delay-scale", "0", "--scenario", "bounce"});
  EXPECT_EQ(result.exit_status, 0);
  std::vector<std::string> told;
  for (const auto& line : lines_of(result.error_output)) {
    told.push_back(line.size() > 24 ? line.substr(24) : line);  // without the time
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "INFO app Simulated the bounce scenario: 5 detection updates, 4 occupancy "
                      "changes (free \u2192 busy \u2192 free \u2192 busy \u2192 free), 2 texts "
                      "written to the in-memory display",
                      "INFO app The display ended on \u201cFREE\u201d; --verbose lists every "
                      "event"}))
      << result.error_output;
}

// Without Bluetooth, without PipeWire and with a DISPLAY whose X server is gone, the agent still
// starts, says what it lacks, and stops in order on SIGTERM.
TEST(Cli, AgentWithNothingAroundItRunsAndStopsOnSigterm) {
  testing::TempDir dir;
  config::AppSettings settings;
  settings.api.token = "token";
  config::SettingsStore(dir / "config.json").save(settings);
  std::filesystem::create_directory(dir / "run");
  testing::ChildProcess::Options options;
  options.wait_for_line = false;
  options.environment = NO_BLUETOOTH;
  options.environment.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  options.environment.push_back("DISPLAY=:" + std::to_string(500 + ::getpid() % 400));
  options.output = dir / "agent.log";
  // The scenario belongs to the simulation: without --simulate the agent starts.
  testing::ChildProcess agent(
      {QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string(), "--scenario", "bounce"},
      options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  for (int i = 0; i < 500 && log().find("PipeWire is not running") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << log();
  const auto text = log();
  EXPECT_NE(text.find(" INFO app event=app.started payload={'config_path': "), std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO quavir_agent.detection.linux PipeWire is not running; trying again"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO app Running without a tray icon: "), std::string::npos) << text;
  EXPECT_NE(text.find("cannot be reached"), std::string::npos) << text;
  EXPECT_EQ(text.find("simulation"), std::string::npos);
  EXPECT_EQ(text.find("token"), std::string::npos);
}

// A Wayland session without Qt's Wayland support (qt6-wayland) and without an X display: Qt
// would end the process; the agent runs without a tray and says why in one INFO line, and the
// viewer fails with its own status. A Wayland display nobody serves is said to be unreachable.
TEST(Cli, AWaylandSessionQtCannotUseNeverEndsTheProcess) {
  if (std::filesystem::exists(
          "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so")) {
    GTEST_SKIP() << "Qt's Wayland support is installed here";
  }
  if (!QUAVIR_DESKTOP_MODULE_BUILT) {
    GTEST_SKIP() << "this build has no desktop module";
  }
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "run");
  // A compositor's socket that takes connections (and says nothing).
  const int compositor = testing::bind_unix(dir / "run" / "wayland-7", 8);
  ASSERT_GE(compositor, 0);
  const std::vector<std::string> wayland = {"-u", "DISPLAY", "WAYLAND_DISPLAY=wayland-7",
                                            "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                            NO_BLUETOOTH[0]};

  const auto viewer = agent({"--simulate-ui"}, wayland);
  EXPECT_EQ(viewer.exit_status, 3) << viewer.error_output;
  EXPECT_NE(viewer.error_output.find("quavir-agent: error: the simulation viewer cannot open a "
                                     "window: this Wayland session needs Qt's Wayland support, "
                                     "which is not installed (the qt6-wayland package)"),
            std::string::npos)
      << viewer.error_output;

  config::AppSettings settings;
  settings.api.token = "token";
  config::SettingsStore(dir / "config.json").save(settings);
  testing::ChildProcess::Options options;
  options.wait_for_line = false;
  options.environment = {"DISPLAY=", "WAYLAND_DISPLAY=wayland-7",
                         "XDG_RUNTIME_DIR=" + (dir / "run").string(), NO_BLUETOOTH[0]};
  options.output = dir / "agent.log";
  testing::ChildProcess running({QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string()},
                                options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  EXPECT_TRUE(testing::eventually(
      [&] { return log().find("event=app.started") != std::string::npos; }, 20.0))
      << log();
  EXPECT_EQ(running.stop(SIGTERM, 15.0), 0) << log();
  EXPECT_NE(log().find(" INFO app Running without a tray icon: this Wayland session needs Qt's "
                       "Wayland support"),
            std::string::npos)
      << log();
  ::close(compositor);

  const auto nobody = agent({"--simulate-ui"}, {"-u", "DISPLAY", "WAYLAND_DISPLAY=wayland-9",
                                                "XDG_RUNTIME_DIR=" + (dir / "run").string()});
  EXPECT_EQ(nobody.exit_status, 3);
  EXPECT_NE(nobody.error_output.find("the Wayland display wayland-9 cannot be reached"),
            std::string::npos)
      << nobody.error_output;
}

// A standard stream whose reader went away (a closed terminal, `| head`) must not end the agent:
// with its output on a pipe nobody reads, it keeps running and stops cleanly on SIGTERM.
TEST(Cli, AgentOutlivesAClosedOutputPipe) {
  testing::TempDir dir;
  config::AppSettings settings;
  settings.api.token = "token";
  config::SettingsStore(dir / "config.json").save(settings);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::execl(QUAVIR_AGENT_BINARY, QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").c_str(),
            "--verbose", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::close(pipe_fds[0]);                                  // the reader quits at once
  std::this_thread::sleep_for(std::chrono::seconds(3));  // it has written many lines by now
  int status = 0;
  const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
  EXPECT_FALSE(ended) << "ended by " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (!ended) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A test peer ended right after it was started is ended, never waited for without end (its
// process group must exist before the test kills it).
TEST(ChildProcessHelper, PeerEndedRightAfterItStartsIsGone) {
  testing::ChildProcess::Options options;
  options.wait_for_line = false;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    testing::ChildProcess peer({"sleep", "30"}, options);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quavir_agent
