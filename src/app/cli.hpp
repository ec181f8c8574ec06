#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "app/agent.hpp"
#include "app/tray.hpp"
#include "async/clock.hpp"
#include "ble/platform.hpp"

namespace quavir_agent::app {

struct CommandLine {
  std::optional<std::filesystem::path> config;
  bool scan = false;
  bool simulate = false;
  std::string scenario = "default";
  double delay_scale = 1.0;
  bool simulate_ui = false;
  bool verbose = false;
  bool version = false;
  bool status = false;
  bool json = false;
  /// --set busy|free|auto, and what goes with it.
  std::optional<std::string> set;
  std::optional<std::string> set_for;
  std::optional<std::string> set_until;
  std::optional<std::string> set_text;
};

/// The options, or the exit status when parsing ended the process: 0 after the help, 2 after a
/// usage error (the usage and an error line are written to `err`).
struct ParsedCommandLine {
  std::optional<CommandLine> options;
  int exit_status = EXIT_OK;
};

ParsedCommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err);

/// The parts of the process that only the composition root knows.
struct CompositionRoot {
  /// The tray icon, or null (with the reason in `why_not`) when there is none.
  std::function<std::unique_ptr<desktop::Tray>(std::string& why_not)> make_tray =
      [](std::string& why_not) -> std::unique_ptr<desktop::Tray> {
    why_not = "this build has no tray";
    return nullptr;
  };
  /// Whether the agent's tray is served from its own event loop (the environment's `loop_tray`)
  /// rather than made by `make_tray`; none: never. It may wait a moment for the desktop's panel;
  /// a stop asked meanwhile (`stopped`) ends the wait.
  std::function<bool(const std::function<bool()>& stopped)> tray_on_loop;
  /// Detector, BLE facility (absent: none) and process runner for agent runs.
  AgentEnvironment environment;
  /// Opens the platform's BLE facility for the modes that use it (the scan and the agent), when
  /// the environment has none yet; null when there is none. `verbose` passes the platform's own
  /// log lines on.
  std::function<std::shared_ptr<ble::BleCentral>(bool verbose)> open_ble_central;
  /// Opens the simulation viewer and returns once it has closed (status 0); none when this build
  /// has no viewer.
  std::function<int(bool verbose)> launch_viewer;
  /// How long the main thread waits for the agent after the tray has closed.
  async::Seconds tray_wait{10.0};
};

/// The whole program: parses the options, sets up logging and runs the chosen mode. Returns the
/// process's exit status.
int main_with(int argc, const char* const* argv, CompositionRoot& root);

}  // namespace quavir_agent::app
