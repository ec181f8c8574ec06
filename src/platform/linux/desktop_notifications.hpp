#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async/asio.hpp"
#include "dbus/system_bus.hpp"
#include "platform/notifier.hpp"

namespace quavir_agent::platform {

/// Notifications through org.freedesktop.Notifications on the session bus. A service that cannot
/// be reached or refuses is logged once (INFO); the notifications still wanted are shown once a
/// service comes (a notification daemon that starts after the agent, or starts again). A button is
/// offered to the service, which shows it where it shows buttons. The loop's thread only.
class DesktopNotifications final : public Notifier {
 public:
  /// On the session bus; null, with the reason in `why_not`, when the bus cannot be reached.
  static std::unique_ptr<DesktopNotifications> open(async::Executor loop, std::string& why_not);
  explicit DesktopNotifications(std::shared_ptr<dbus::SystemBus> bus);
  ~DesktopNotifications() override;
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  void show(const std::string& key, NoticeKind kind, const std::string& summary,
            const std::string& body, std::optional<NotificationAction> action) override;
  void withdraw(const std::string& key) override;

 private:
  struct Text {
    NoticeKind kind = NoticeKind::request;
    std::string summary;
    std::string body;
    std::optional<NotificationAction> action;
  };
  struct Shown {
    std::uint32_t id = 0;              // the service's number, once it answered
    dbus::SystemBus::SlotHandle call;  // the Notify call under way
    bool withdrawn = false;            // withdrawn before the service answered
    std::optional<Text> next;          // shown again before the service answered
    std::function<void()> picked;      // its button's work
    Text text;                         // what it shows
  };
  void _notify(const std::string& key, Shown& shown, const Text& text);
  void _answered(const std::string& key, sd_bus_message* reply, const sd_bus_error* error);
  void _close(std::uint32_t id);
  void _invoked(sd_bus_message* signal);
  void _service_came();

  std::shared_ptr<dbus::SystemBus> bus_;
  std::map<std::string, Shown> shown_;
  bool complained_ = false;
  dbus::SystemBus::SlotHandle invocations_;
  dbus::SystemBus::SlotHandle owners_;
};

}  // namespace quavir_agent::platform
