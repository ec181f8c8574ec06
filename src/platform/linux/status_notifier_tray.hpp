#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "dbus/system_bus.hpp"
#include "platform/desktop_module.hpp"

namespace quavir_agent::platform {

/// The tray icon as a StatusNotifierItem with its menu over com.canonical.dbusmenu, spoken on
/// the agent's session-bus connection from its event loop: no toolkit and no thread of its own.
/// The item registers with the desktop's org.kde.StatusNotifierWatcher, and again whenever a
/// watcher comes (a panel that starts late or again). Questions that a dialog would ask elsewhere
/// are submenus here: "Unlink this computer…" opens "Unlink" and "Cancel"; "About" names the
/// version and the dashboard. The loop's thread only, start() and stop() included.
class StatusNotifierTray final : public desktop::Tray {
 public:
  struct Options {
    std::string dashboard_url;
    std::string version;
    /// Told of the icon's comings and goings (INFO): "No system tray yet…".
    std::function<void(const std::string&)> info;
  };

  StatusNotifierTray(std::shared_ptr<dbus::SystemBus> bus, Options options);
  ~StatusNotifierTray() override;
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  void set_status(std::string text, desktop::TrayWord word) override;
  void set_action(std::string label, std::function<void()> picked) override;
  void register_quit(std::function<void()> quit) override;
  void set_reason(std::string reason) override;
  void register_unlink(std::function<void()> unlink) override;
  void register_open_page(std::function<void(std::string url)> open) override;
  void set_status_menu(std::vector<desktop::StatusChoice> choices, std::string checked,
                       std::function<void(std::string key, std::string text)> chosen) override;
  /// Calls `setup` at once: the tray has no loop of its own.
  void start(std::function<void()> setup) override;
  void stop() override {}
  bool shown() const override { return registered_ && bus_->is_open(); }
  /// The session bus went away (the session ended).
  bool session_lost() const override { return !bus_->is_open(); }

  /// The well-known name the item is served under, "org.kde.StatusNotifierItem-<pid>-1".
  const std::string& service() const noexcept { return service_; }

  // What the bus calls (the vtables' callbacks); public for them alone.
  struct Calls;

 private:
  struct Item {
    std::int32_t id;
    std::int32_t parent;
    std::string label;
    bool enabled = true;
    bool visible = true;
    bool separator = false;
    std::function<void()> clicked;
    int toggle = -1;  // a radio item: 1 on, 0 off; -1: none
  };

  void _register();
  void _registered(bool done, const std::string& why_not);
  void _watcher_changed(bool present);
  void _menu_changed();
  void _emit(const char* member);
  void _info(const std::string& message) const;
  void _click();
  void _open(const std::string& url) const;
  void _call(const std::function<void()>& function) const;
  std::vector<Item> _items() const;

  std::shared_ptr<dbus::SystemBus> bus_;
  const Options options_;
  std::string service_;
  dbus::SystemBus::SlotHandle item_slot_;
  dbus::SystemBus::SlotHandle menu_slot_;
  dbus::SystemBus::SlotHandle watchers_;
  dbus::SystemBus::SlotHandle name_call_;
  dbus::SystemBus::SlotHandle register_call_;
  bool name_answered_ = false;
  bool named_ = false;
  bool registered_ = false;
  bool said_waiting_ = false;
  std::uint32_t revision_ = 1;

  std::string payload_;
  desktop::TrayWord word_ = desktop::TrayWord::offline;
  std::string reason_;
  std::string action_label_;
  std::function<void()> action_;
  std::function<void()> quit_;
  std::function<void()> unlink_;
  std::function<void(std::string)> open_page_;
  mutable std::string last_opened_;  // the page a click opened last, and when
  mutable async::TimePoint last_opened_at_{};
  std::vector<desktop::StatusChoice> status_choices_;
  std::string status_checked_;
  std::function<void(std::string, std::string)> status_chosen_;
};

/// The desktop's tray hosts, asked as often as needed over one connection to the user's session
/// bus and one to the X display, each opened at the first question and kept until this goes (an
/// X server whose last client leaves starts again, and a connection a moment later can fail).
class DesktopHosts {
 public:
  DesktopHosts();
  ~DesktopHosts();
  DesktopHosts(const DesktopHosts&) = delete;
  DesktopHosts& operator=(const DesktopHosts&) = delete;

  /// Whether an org.kde.StatusNotifierWatcher is on the session bus now; none when the bus
  /// cannot be reached or does not answer in time.
  std::optional<bool> watcher();
  /// Whether the X tray of DISPLAY's default screen is there (its XEmbed system-tray selection
  /// has an owner): the panels that show only such icons (trayer, stalonetray, i3bar). Asked
  /// through the X client library, opened for these questions alone; false without one.
  bool x_tray();

 private:
  struct X;
  sd_bus* bus_ = nullptr;
  bool bus_tried_ = false;
  std::unique_ptr<X> x_;
};

/// Where the tray icon goes: a StatusNotifierItem served from the agent's loop, or Qt's tray (an
/// X panel that shows the older XEmbed icons alone; Qt's tray also waits for a host of either
/// kind that comes later).
enum class TrayHost { status_notifier, qt };

/// What the choice asks of the desktop, again and again while it waits.
struct TrayProbe {
  /// DesktopHosts::watcher()
  std::function<std::optional<bool>()> watcher;
  /// DesktopHosts::x_tray()
  std::function<bool()> x_tray;
  /// Waits that many seconds.
  std::function<void(double seconds)> sleep;
  /// A stop was asked for meanwhile: the choice ends at once (its answer no longer matters).
  std::function<bool()> stopped = [] { return false; };
};

/// Chooses the tray's host: a StatusNotifierItem watcher that is there, or comes within
/// `grace_s` (a panel that starts beside the agent at login), takes the item; so does a Wayland
/// session without one, which has no X tray to wait for. An X tray, no session bus, or an X
/// session with neither host once the grace has passed leave the icon to Qt.
TrayHost choose_tray_host(bool wayland, const TrayProbe& probe, double grace_s = 3.0,
                          double step_s = 0.1);

}  // namespace quavir_agent::platform
