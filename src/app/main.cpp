#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/ble_backend.hpp"
#include "app/cli.hpp"
#include "app/simulation_thread.hpp"
#include "ble/power_cycle.hpp"
#if defined(__linux__)
#include "detection/linux/detector.hpp"
#include "platform/linux/desktop_notifications.hpp"
#include "platform/linux/status_notifier_tray.hpp"
#include "platform/posix/graphical_session.hpp"
#elif defined(__APPLE__)
#include "detection/macos/system.hpp"
#elif defined(_WIN32)
#include "detection/windows/registry.hpp"
#endif
#include "platform/autostart.hpp"
#include "platform/browser.hpp"
#include "platform/desktop_loader.hpp"
#include "platform/process_runner.hpp"
#include "util/utf8.hpp"

namespace {

using namespace quavir_agent;

std::unique_ptr<desktop::Tray> make_tray(std::string& why_not) {
  auto log = [](desktop::LogLevel level, std::string_view logger, std::string_view message) {
    log::get_logger(std::string(logger))
        ->log(level == desktop::LogLevel::info ? spdlog::level::info : spdlog::level::debug, "{}",
              message);
  };
  auto tray = platform::open_tray(std::string(config::DASHBOARD_URL), log, why_not);
  if (!tray) {
    log::get_logger("app")->info("Running without a tray icon: {}", why_not);
    return nullptr;
  }
  return tray;
}

#if defined(__linux__)
// The run's one connection to the session bus, shared by the tray and the notifications.
std::shared_ptr<dbus::SystemBus> session_bus(async::Executor loop, std::string& why_not) {
  static std::weak_ptr<dbus::SystemBus> shared;
  static std::optional<async::Executor> shared_loop;
  if (auto bus = shared.lock(); bus && bus->is_open() && shared_loop == loop) {
    return bus;
  }
  auto bus = dbus::SystemBus::open(loop, why_not, dbus::SystemBus::Kind::session);
  shared = bus;
  shared_loop = std::move(loop);
  return bus;
}

// The desktop's StatusNotifierItem host takes the tray from the agent's loop; Qt's tray is for an
// X panel that shows the older XEmbed icons alone, and for an X session whose panel has not come
// yet. A stop asked meanwhile (`stopped`) ends the choice at once.
bool tray_on_loop(const std::function<bool()>& stopped) {
  // Chosen by hand: "statusnotifier" (no display is needed for it) or "qt".
  if (const char* chosen = std::getenv("QUAVIR_TRAY"); chosen && *chosen) {
    const std::string_view way(chosen);
    if (way == "statusnotifier" || way == "qt") {
      return way == "statusnotifier";
    }
    log::get_logger("app")->warn(
        "QUAVIR_TRAY={} is neither statusnotifier nor qt: the tray is chosen as without it",
        util::printable(way));
  }
  if (platform::graphical_session_problem()) {
    return false;  // no tray at all, for the reason the tray's maker gives
  }
  platform::DesktopHosts hosts;
  platform::TrayProbe probe;
  probe.watcher = [&hosts] { return hosts.watcher(); };
  probe.x_tray = [&hosts] { return hosts.x_tray(); };
  probe.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  probe.stopped = stopped;
  return platform::choose_tray_host(platform::graphical_session().wayland, probe, 3.0, 0.25) ==
         platform::TrayHost::status_notifier;
}
#endif

// A simulation run of the viewer: the session on its own thread, its events in the viewer's form.
class ViewerRun final : public desktop::SimulationRun {
 public:
  ViewerRun(const std::string& scenario, double delay_scale, desktop::SimulationCallbacks callbacks)
      : thread_(
            scenario, delay_scale,
            [event = callbacks.event](const events::AgentEvent& e) { event(viewer_event(e)); },
            std::move(callbacks.ended)) {}
  bool running() const override { return thread_.running(); }
  void cancel() override { thread_.cancel(); }

 private:
  static desktop::ViewerEvent viewer_event(const events::AgentEvent& event) {
    desktop::ViewerEvent out;
    const auto payload = event.payload();
    out.topic = events::to_string(event.topic());
    out.payload_text = events::format_payload(payload);
    for (const auto& [key, value] : payload) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        out.texts.emplace(key, *text);
      } else if (const auto* list = std::get_if<std::vector<std::string>>(&value);
                 list && key == "active_resources") {
        out.active_resources = *list;
      }
    }
    return out;
  }

  app::SimulationThread thread_;
};

int launch_viewer(bool /*verbose*/) {
  const auto load = platform::open_desktop_module();
  if (!load.module) {
    throw std::runtime_error("the simulation viewer is not available: " + load.why_not);
  }
  auto start =
      [](const std::string& scenario, double delay_scale,
         desktop::SimulationCallbacks callbacks) -> std::unique_ptr<desktop::SimulationRun> {
    return std::make_unique<ViewerRun>(scenario, delay_scale, std::move(callbacks));
  };
  auto log = [](desktop::LogLevel, std::string_view logger, std::string_view message) {
    log::get_logger(std::string(logger))->debug("{}", message);
  };
  std::string why_not;
  if (!load.module->run_simulation_viewer(start, log, why_not)) {
    throw std::runtime_error("the simulation viewer cannot open a window: " + why_not);
  }
  return app::EXIT_OK;
}

}  // namespace

// The composition root of the program: the platform's real parts.
int main(int argc, char** argv) {
#ifndef _WIN32
  // Descriptors 0, 1 and 2 are the standard streams whatever the agent opens: one closed at the
  // start (`quavir-agent >&-`) would otherwise be the next file opened, the lock file, and the
  // terminal's text would go into it. The lowest free descriptor is the one opened.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
        ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
      return EXIT_FAILURE;
    }
  }
  // A standard stream whose reader went away (a closed terminal, `| head`) and a file-size limit
  // are failed writes, which the agent handles; as signals they would end it without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  app::CompositionRoot root;
  auto processes = std::make_shared<platform::SystemProcessRunner>();
  root.environment.ble_platform.adapter_reset =
      ble::power_cycle_for(app::platform_name(), processes);
  root.environment.open_browser = platform::open_in_browser;
#if defined(__linux__)
  root.environment.notifier = [](async::Executor loop) -> std::unique_ptr<platform::Notifier> {
    std::string why_not;
    auto bus = session_bus(std::move(loop), why_not);
    if (!bus) {
      log::get_logger("app")->info("Desktop notifications are not shown: {}", why_not);
      return nullptr;
    }
    return std::make_unique<platform::DesktopNotifications>(std::move(bus));
  };
  root.tray_on_loop = tray_on_loop;
  root.environment.loop_tray = [](async::Executor loop,
                                  std::string& why_not) -> std::unique_ptr<desktop::Tray> {
    auto bus = session_bus(std::move(loop), why_not);
    if (!bus) {
      return nullptr;
    }
    platform::StatusNotifierTray::Options options;
    options.dashboard_url = std::string(config::DASHBOARD_URL);
    options.version = QUAVIR_VERSION;
    options.info = [](const std::string& message) { log::get_logger("app")->info("{}", message); };
    return std::make_unique<platform::StatusNotifierTray>(std::move(bus), std::move(options));
  };
#endif
  auto autostart =
      std::make_shared<platform::Autostart>(platform::current_autostart_options(), processes);
  root.environment.ensure_autostart = [autostart] { return autostart->ensure_autostart(); };
  root.open_ble_central = app::open_ble_central;
  root.make_tray = make_tray;
  root.launch_viewer = launch_viewer;
#if defined(__linux__)
  root.environment.build_detector = [](const config::RuntimeSettings& runtime) {
    detection::LinuxHardwareDetector::Options options;
    options.ignored = runtime.ignored_applications;
    return std::make_unique<detection::LinuxHardwareDetector>(std::move(options));
  };
#elif defined(__APPLE__)
  root.environment.build_detector = [](const config::RuntimeSettings& runtime) {
    return std::make_unique<detection::MacOSHardwareDetector>(
        std::make_shared<detection::macos::DynamicMacOSSystem>(), runtime.poll_interval);
  };
#elif defined(_WIN32)
  root.environment.build_detector = [](const config::RuntimeSettings& runtime) {
    return std::make_unique<detection::WindowsHardwareDetector>(
        std::make_shared<detection::windows::Win32Registry>(), runtime.poll_interval);
  };
#endif
  root.environment.console_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  return app::main_with(argc, argv, root);
}
