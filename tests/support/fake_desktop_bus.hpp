#pragma once

// The desktop's side of a session bus (tests/support/fake_desktop_bus.py) on a private D-Bus bus
// of its own: a notification service and, when asked, a tray's StatusNotifierItem watcher. Both
// run while this object lives and are stopped on every path.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::testing {

class FakeDesktopBus {
 public:
  struct Options {
    bool notifications = true;
    /// The watcher comes this many seconds after the start (0: at once); none: never.
    std::optional<double> watcher_after;
    /// The notification service comes this many seconds after the start.
    double notifications_after = 0.0;
  };
  explicit FakeDesktopBus(Options options);
  ~FakeDesktopBus();
  FakeDesktopBus(const FakeDesktopBus&) = delete;
  FakeDesktopBus& operator=(const FakeDesktopBus&) = delete;

  const std::string& bus_address() const { return address_; }
  /// DBUS_SESSION_BUS_ADDRESS, as a "NAME=value" text for a child's environment.
  std::string environment() const;

  /// Every record (see fake_desktop_bus.py), in order.
  std::vector<boost::json::object> records() const;
  /// The records of `call` ("Notify", "CloseNotification", "RegisterStatusNotifierItem").
  std::vector<boost::json::object> calls(const std::string& call) const;
  /// The tray item's looks, in order.
  std::vector<boost::json::object> item_looks() const;
  /// Sends the fake a command: "invoke <id> <action>", "click <label>".
  void command(const std::string& line);

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> desk_;
  std::string address_;
};

}  // namespace quavir_agent::testing
