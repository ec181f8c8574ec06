#include "platform/linux/desktop_notifications.hpp"

#include "log/logging.hpp"

namespace quavir_agent::platform {
namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr async::Seconds CALL_LIMIT_S{10.0};
/// The desktop entry the notifications belong to (its name and icon).
constexpr const char* DESKTOP_ENTRY = "quavir-agent";
/// The key of a notification's one button; the same work runs for "default", a click on the
/// notification's body.
constexpr const char* ACTION_KEY = "act";
constexpr const char* DEFAULT_ACTION_KEY = "default";
/// The icon of a notice about a problem, from the freedesktop icon names.
constexpr const char* WARNING_ICON = "dialog-warning";

}  // namespace

std::unique_ptr<DesktopNotifications> DesktopNotifications::open(async::Executor loop,
                                                                 std::string& why_not) {
  auto bus = dbus::SystemBus::open(std::move(loop), why_not, dbus::SystemBus::Kind::session);
  if (!bus) {
    return nullptr;
  }
  return std::make_unique<DesktopNotifications>(std::move(bus));
}

DesktopNotifications::DesktopNotifications(std::shared_ptr<dbus::SystemBus> bus)
    : bus_(std::move(bus)) {
  invocations_ = bus_->subscribe(
      // Only the service's own signals: another peer of the session bus cannot press a button.
      std::string("type='signal',sender='") + SERVICE + "',interface='" + INTERFACE +
          "',member='ActionInvoked',path='" + PATH + "'",
      [this](sd_bus_message* signal) { _invoked(signal); });
  owners_ = bus_->subscribe(
      std::string("type='signal',sender='org.freedesktop.DBus',"
                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                  "arg0='") +
          SERVICE + "'",
      [this](sd_bus_message* signal) {
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) >= 0 && new_owner &&
            *new_owner) {
          _service_came();
        }
      });
}

// A service came (for the first time, or again, having lost what it showed): every notification
// still wanted is shown by it.
void DesktopNotifications::_service_came() {
  for (auto& [key, shown] : shown_) {
    if (!shown.call && !shown.withdrawn) {
      shown.id = 0;
      _notify(key, shown, shown.text);
    }
  }
}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::show(const std::string& key, NoticeKind kind, const std::string& summary,
                                const std::string& body, std::optional<NotificationAction> action) {
  auto& shown = shown_[key];
  Text text{kind, summary, body, std::move(action)};
  if (shown.call) {
    // Its number is not known yet: the new text replaces it once it is.
    shown.withdrawn = false;
    shown.next = std::move(text);
    return;
  }
  _notify(key, shown, text);
}

void DesktopNotifications::withdraw(const std::string& key) {
  const auto found = shown_.find(key);
  if (found == shown_.end()) {
    return;
  }
  if (found->second.call) {
    found->second.withdrawn = true;  // closed once its number comes
    found->second.next.reset();
    return;
  }
  _close(found->second.id);
  shown_.erase(found);
}

// A notification still on screen (a known number) is replaced in place. Every notice of the
// agent wants something of the person: it never expires and stays after its button is pressed
// ("resident"), until the agent withdraws it because it no longer holds.
void DesktopNotifications::_notify(const std::string& key, Shown& shown, const Text& text) {
  auto* message = bus_->method_call(SERVICE, PATH, INTERFACE, "Notify");
  shown.picked = text.action ? text.action->picked : nullptr;
  shown.text = text;
  const auto label = text.action ? text.action->label : std::string();
  const char* icon = text.kind == NoticeKind::problem ? WARNING_ICON : DESKTOP_ENTRY;
  if (message &&
      (sd_bus_message_append(message, "susss", "QUAVIR", shown.id, icon, text.summary.c_str(),
                             text.body.c_str()) < 0 ||
       (text.action ? sd_bus_message_append(message, "as", 4, DEFAULT_ACTION_KEY, label.c_str(),
                                            ACTION_KEY, label.c_str())
                    : sd_bus_message_append(message, "as", 0)) < 0 ||
       sd_bus_message_append(message, "a{sv}", 3, "desktop-entry", "s", DESKTOP_ENTRY, "urgency",
                             "y", static_cast<std::uint8_t>(1), "resident", "b", 1) < 0 ||
       sd_bus_message_append(message, "i", 0) < 0)) {
    sd_bus_message_unref(message);
    message = nullptr;  // answered as a failed call
  }
  shown.call = bus_->call(message, CALL_LIMIT_S,
                          [this, key](sd_bus_message* reply, const sd_bus_error* error) {
                            _answered(key, reply, error);
                          });
}

void DesktopNotifications::_answered(const std::string& key, sd_bus_message* reply,
                                     const sd_bus_error* error) {
  const auto found = shown_.find(key);
  if (found == shown_.end()) {
    return;
  }
  auto& shown = found->second;
  shown.call.reset();  // released by the bus once this answer has been handled
  std::uint32_t id = 0;
  if (!reply || sd_bus_message_read(reply, "u", &id) < 0) {
    if (!complained_) {
      complained_ = true;
      log::get_logger("app")->info("Desktop notifications are not shown: {}",
                                   error ? dbus::describe(*error) : "the answer is unreadable");
    }
    // Kept, unshown, for a service that comes later.
    shown.id = 0;
    if (shown.withdrawn) {
      shown_.erase(found);
    } else if (shown.next) {
      shown.text = std::move(*shown.next);
      shown.next.reset();
    }
    return;
  }
  shown.id = id;
  if (shown.withdrawn) {
    _close(id);
    shown_.erase(found);
  } else if (shown.next) {
    const auto text = std::move(*shown.next);
    shown.next.reset();
    _notify(key, shown, text);
  }
}

// A button was picked: its work runs when it is one of ours.
void DesktopNotifications::_invoked(sd_bus_message* signal) {
  std::uint32_t id = 0;
  const char* action = nullptr;
  if (sd_bus_message_read(signal, "us", &id, &action) < 0 || !action || id == 0 ||
      (std::string_view(action) != ACTION_KEY && std::string_view(action) != DEFAULT_ACTION_KEY)) {
    return;
  }
  for (const auto& [key, shown] : shown_) {
    if (shown.id == id && shown.picked) {
      auto picked = shown.picked;  // it may show or withdraw notifications
      picked();
      return;
    }
  }
}

void DesktopNotifications::_close(std::uint32_t id) {
  if (id == 0) {
    return;
  }
  auto* message = bus_->method_call(SERVICE, PATH, INTERFACE, "CloseNotification");
  if (message && sd_bus_message_append(message, "u", id) < 0) {
    sd_bus_message_unref(message);
    return;
  }
  bus_->send(message);
}

}  // namespace quavir_agent::platform
