#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quavir_agent::platform {

/// A button of a notification, and what picking it does (on the event loop).
struct NotificationAction {
  std::string label;
  std::function<void()> picked;
};

/// What a notification asks of the person: to do something (pair, choose a display), or to see a
/// problem (the token rejected, the display away), which is shown with a warning icon.
enum class NoticeKind { request, problem };

/// Where the agent's notifications go: the desktop's notification service, seen by the person
/// whether or not a tray is. Each notification has a key: showing a key again replaces its
/// notification, withdrawing it closes it. The event loop's thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void show(const std::string& key, NoticeKind kind, const std::string& summary,
                    const std::string& body, std::optional<NotificationAction> action) = 0;
  virtual void withdraw(const std::string& key) = 0;
};

}  // namespace quavir_agent::platform
