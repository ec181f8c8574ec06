#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/tray.hpp"
#include "ble/client.hpp"
#if defined(_WIN32)
#include "cloud/windows/winhttp_session.hpp"
#else
#include "cloud/https_session.hpp"
#endif
#include "config/settings.hpp"
#include "detection/base.hpp"
#include "events/models.hpp"
#include "platform/browser.hpp"
#include "platform/notifier.hpp"

namespace quavir_agent::app {

/// Exit statuses of the process.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_PAIRING_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
/// A failure ended the run (on the main thread), or a mode is not available here.
inline constexpr int EXIT_RUN_FAILED = 3;
/// Another agent of this user runs already (a failure: a user service restarted on failure takes
/// over once that one ends).
inline constexpr int EXIT_ALREADY_RUNNING = 4;
/// `--status`: no agent runs (or none answers at its control socket).
inline constexpr int EXIT_NOT_RUNNING = 5;

/// The platform identifier: "darwin", "win32", or "linux" and the like.
std::string_view platform_name() noexcept;

/// The platform's hardware detector, made with the runtime settings (its poll interval, the
/// applications to ignore). Throws std::runtime_error("No hardware detector available for
/// platform: <name>") where this build has none; the composition root supplies the Linux one.
std::unique_ptr<detection::HardwareDetector> platform_detector(
    const config::RuntimeSettings& runtime);

/// True for the topics an agent run logs at INFO; all others are at DEBUG.
bool logged_at_info(events::EventTopic topic);

/// What the composition root hands an agent run: the platform's parts.
struct AgentEnvironment {
  /// Registers the agent to start at login where the platform has that; logs its failures and
  /// never fails.
  std::function<async::Awaitable<void>()> ensure_autostart = []() -> async::Awaitable<void> {
    co_return;
  };
  std::function<std::unique_ptr<detection::HardwareDetector>(const config::RuntimeSettings&)>
      build_detector = platform_detector;
  ble::BleClient::Platform ble_platform;
  /// The cloud's HTTP sessions, on the run's event loop, through the proxy the environment names.
  std::function<std::unique_ptr<cloud::HttpSession>(async::Executor, cloud::Headers)>
      cloud_session = [](async::Executor executor, cloud::Headers headers) {
#if defined(_WIN32)
        // Windows' own HTTP stack, with the system's proxy and certificate store.
        return std::unique_ptr<cloud::HttpSession>(
            std::make_unique<cloud::WinHttpSession>(std::move(executor), std::move(headers)));
#else
        return std::unique_ptr<cloud::HttpSession>(std::make_unique<cloud::HttpsSession>(
            std::move(executor), std::move(headers), cloud::TlsTrust{},
            cloud::ProxySettings::from_environment()));
#endif
      };
  /// The desktop's notifications, made on the run's event loop (none, or null: no notifications).
  std::function<std::unique_ptr<platform::Notifier>(async::Executor)> notifier;
  /// The tray icon served from the run's event loop (the desktop's StatusNotifierItem host), for a
  /// run told to have one there; null, with the reason in `why_not`, when it cannot be made.
  std::function<std::unique_ptr<desktop::Tray>(async::Executor, std::string& why_not)> loop_tray;
  /// Opens a URL in the user's web browser (none: no browser is opened).
  std::function<async::Awaitable<platform::BrowserOpening>(std::string url)> open_browser;
  /// Standard output, where pairing talks to the user, and whether it is a terminal.
  std::ostream* console = &std::cout;
  bool console_is_terminal = false;
  /// The wall clock, in seconds since the Unix epoch (when a status set by hand ends).
  std::function<std::int64_t()> wall_now = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  /// The web dashboard's root.
  std::string dashboard_url = std::string(config::DASHBOARD_URL);
};

struct RunOptions {
  std::optional<std::filesystem::path> config_path;
  bool simulate = false;
  std::string scenario = "default";
  double delay_scale = 1.0;
  /// Where the agent run serves its status (none: nowhere).
  std::optional<std::filesystem::path> control_socket;
  /// Where the status the person sets by hand is kept across restarts (none: it cannot be set).
  std::optional<std::filesystem::path> manual_status_file;
  /// The one-agent lock's file, whose folder (the agent's own, with the control socket) is
  /// watched while the agent runs: taken from under it, `keep_lock` makes it again and takes the
  /// lock anew (why not, when another agent holds it by then: this one then stops), and the
  /// control socket is served again. None: not watched.
  std::optional<std::filesystem::path> lock_file;
  std::function<std::optional<std::string>()> keep_lock;
  /// The tray is the environment's `loop_tray`, made by the run on its loop.
  bool tray_on_loop = false;
  /// Why the agent runs without a tray, for its status.
  std::string no_tray_reason = "not asked for";
};

/// One agent run, or one simulation session when `simulate` is set; gives the exit code.
///
/// The agent run registers itself to start at login, loads the settings, pairs with the user's
/// account when it has no token (EXIT_PAIRING_FAILED when that fails, before anything else has
/// started), finds the display's settings when it has none (from the dashboard, else by a scan),
/// builds its services, starts the cloud loops, the display link and the detector, and waits for
/// a stop request (the tray's Quit, SIGINT, SIGTERM); then it shuts down in order and gives 0. A
/// start-up failure (no detector for the platform, a failed immediate connection) ends it with
/// that failure. From its start to its end it answers at `control_socket`, when one is given.
async::Awaitable<int> run(RunOptions options, desktop::Tray* tray, AgentEnvironment environment);

}  // namespace quavir_agent::app
