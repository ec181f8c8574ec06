#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/tray.hpp"
#include "ble/client.hpp"
#include "cloud/https_session.hpp"
#include "detection/base.hpp"
#include "events/models.hpp"

namespace quavir_agent::app {

/// The platform identifier: "darwin", "win32", or "linux" and the like.
std::string_view platform_name() noexcept;

/// The platform's hardware detector. Throws std::runtime_error("No hardware detector available
/// for platform: <name>") where there is none.
std::unique_ptr<detection::HardwareDetector> platform_detector(double poll_interval);

/// The topics an agent run logs at INFO; all others at DEBUG.
const std::set<std::string, std::less<>>& info_log_topics();

/// What the composition root hands an agent run: the platform's parts.
struct AgentEnvironment {
  std::function<std::unique_ptr<detection::HardwareDetector>(double poll_interval)> build_detector =
      platform_detector;
  ble::BleClient::Platform ble_platform;
  /// The cloud's HTTP sessions, on the run's event loop.
  std::function<std::unique_ptr<cloud::HttpSession>(async::Executor, cloud::Headers)>
      cloud_session = [](async::Executor executor, cloud::Headers headers) {
        return std::unique_ptr<cloud::HttpSession>(
            std::make_unique<cloud::HttpsSession>(std::move(executor), std::move(headers)));
      };
};

struct RunOptions {
  std::optional<std::filesystem::path> config_path;
  bool simulate = false;
  std::string scenario = "default";
  double delay_scale = 1.0;
};

/// One agent run, or one simulation session when `simulate` is set; gives the exit code.
///
/// The agent run loads the settings, builds its services, starts the display link and the
/// detector, and waits for a stop request (the tray's Quit, SIGINT, SIGTERM); then it shuts down
/// in order and gives 0. A start-up failure (no detector for the platform, a failed immediate
/// connection) ends it with that failure.
async::Awaitable<int> run(RunOptions options, TrayHandle* tray, AgentEnvironment environment);

/// The tray text for a "ble.payload_sent" event: "QUAVIR · " and the decoded payload when it is
/// UTF-8 beginning with FREE, BUSY or UPCOMING; nullopt otherwise.
std::optional<std::string> tray_text_for_payload(const events::Payload& payload);

}  // namespace quavir_agent::app
