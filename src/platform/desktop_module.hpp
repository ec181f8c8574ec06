#pragma once

// The interface of the desktop module (the Qt code, opened at run time): plain C++, no Asio and
// no Qt types, so that the executable and the module share neither.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/driver.hpp"

namespace quavir_agent::desktop {

/// Raised whenever the interface below changes; the module refuses a caller built for another.
inline constexpr int MODULE_INTERFACE_VERSION = 10;

/// The module's file, next to the executable.
#if defined(_WIN32)
inline constexpr std::string_view MODULE_FILE = "quavir-desktop.dll";
#else
inline constexpr std::string_view MODULE_FILE = "quavir-desktop.so";
#endif
/// The module's one exported function: `DesktopModule* quavir_desktop_module(int version)`.
inline constexpr const char* MODULE_ENTRY = "quavir_desktop_module";

enum class LogLevel { debug, info, warning, error };

/// Where the module's log lines go: the level, the logger's name and the message. Called from
/// the module's threads.
using ModuleLog =
    std::function<void(LogLevel level, std::string_view logger, std::string_view message)>;

/// The colour of the tray's status: the display's status, or grey for every other status.
enum class TrayWord { free, busy, upcoming, offline };

/// One choice of the tray's "Status" submenu.
struct StatusChoice {
  std::string key;
  std::string label;
  /// Asks the person for a text first ("Busy with a text…").
  bool asks_text = false;
};

/// The tray icon, as the agent drives it. The desktop module makes the real one.
class Tray {
 public:
  virtual ~Tray() = default;
  /// Shows `text` as the status, in the colour of `word`. Any thread.
  virtual void set_status(std::string text, TrayWord word) = 0;
  /// A menu item `label` above "Open Dashboard" that calls `picked` on the tray's thread; an empty
  /// label removes it. One at a time. Any thread.
  virtual void set_action(std::string label, std::function<void()> picked) = 0;
  /// Called on the tray's thread when the user picks Quit.
  virtual void register_quit(std::function<void()> quit) = 0;
  /// Why the status is what it is ("The microphone is in use (Firefox)"), under the status in the
  /// menu and the tooltip; empty: nothing. Any thread.
  virtual void set_reason(std::string /*reason*/) {}
  /// Called on the tray's thread when the user has picked "Unlink this computer…" and confirmed
  /// it; none (the default): the item is not offered.
  virtual void register_unlink(std::function<void()> /*unlink*/) {}
  /// The "Status" submenu: `choices` in order, the one whose key is `checked` marked (empty:
  /// none); `chosen` is called on the tray's thread with the key picked and the text the person
  /// gave for a choice that asks for one (empty when the tray cannot ask). No choices: no submenu.
  virtual void set_status_menu(std::vector<StatusChoice> /*choices*/, std::string /*checked*/,
                               std::function<void(std::string key, std::string text)> /*chosen*/) {}
  /// How the tray opens a web page (the dashboard); none (the default): the tray's own way.
  virtual void register_open_page(std::function<void(std::string url)> /*open*/) {}
  /// Runs the tray's loop on the calling (main) thread until stop(); once it runs, calls `setup`
  /// on a background thread of its own.
  virtual void start(std::function<void()> setup) = 0;
  /// Any thread; nothing before start.
  virtual void stop() = 0;
  /// The icon is on a tray (false while it waits for the desktop's tray host). Any thread.
  virtual bool shown() const = 0;
  /// The graphical session went away under the tray (its X server ended): the tray is gone for
  /// good, and its thread is held inside Qt, which would otherwise end the process there. The
  /// agent goes on without it; whoever runs the agent ends the process once the agent has
  /// stopped. Any thread.
  virtual bool session_lost() const = 0;
};

/// One event of a simulation run, as the viewer shows it.
struct ViewerEvent {
  std::string topic;
  /// The payload's text form: {'source': 'sim:init', …}
  std::string payload_text;
  /// The payload's texts by key ("payload_hex", "current_status").
  std::map<std::string, std::string> texts;
  /// The payload's "active_resources", when it has them.
  std::optional<std::vector<std::string>> active_resources;
};

/// A simulation run that the viewer started, on a thread of its own.
class SimulationRun {
 public:
  virtual ~SimulationRun() = default;
  /// The run's thread is still going.
  virtual bool running() const = 0;
  /// Cancels the run and waits for its thread to end.
  virtual void cancel() = 0;
};

/// What a run tells the viewer, from the run's thread: each event in order, then its end (with
/// the failure's text when it failed).
struct SimulationCallbacks {
  std::function<void(ViewerEvent)> event;
  std::function<void(std::optional<std::string> failure)> ended;
};

/// Starts a simulation run.
using StartSimulation = std::function<std::unique_ptr<SimulationRun>(
    const std::string& scenario, double delay_scale, SimulationCallbacks callbacks)>;

class DesktopModule {
 public:
  virtual ~DesktopModule() = default;

  /// Opens the simulation viewer on the calling (main) thread and returns once its window has
  /// been closed (a run still going is cancelled and waited for). Each appended log line also
  /// goes to `log` at DEBUG. False, with the reason in `why_not`, when no window can be opened.
  virtual bool run_simulation_viewer(StartSimulation start, ModuleLog log,
                                     std::string& why_not) = 0;

  /// The tray icon, made on the main thread (which becomes Qt's user-interface thread), with
  /// "Open Dashboard" leading to `dashboard_url`; null, with the reason in `why_not`, when no
  /// graphical platform can be used. Without a tray host yet, the icon appears once one does (told
  /// to `log`). Made before any BLE driver, which then shares its Qt.
  virtual std::unique_ptr<Tray> make_tray(const std::string& dashboard_url, ModuleLog log,
                                          std::string& why_not) = 0;

  /// A BLE driver on the platform's Bluetooth (macOS, Windows), running on a Qt thread of its own
  /// that ends with the driver (and its peripherals). Qt's own log lines reach `log` only when
  /// `verbose`. Null on Linux, where the executable speaks to the Bluetooth daemon itself.
  virtual std::shared_ptr<ble::driver::Driver> make_ble_driver(ModuleLog log, bool verbose) = 0;
};

using ModuleEntry = DesktopModule* (*)(int interface_version);

}  // namespace quavir_agent::desktop
