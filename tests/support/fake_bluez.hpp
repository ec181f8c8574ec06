#pragma once

// The fake Bluetooth daemon (tests/support/fake_bluez.py) on a private D-Bus bus of its own, both
// run while this object lives and stopped on every path.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::testing {

class FakeBluez {
 public:
  /// Starts the bus and the daemon with `config`, the JSON text fake_bluez.py describes.
  explicit FakeBluez(const std::string& config);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  const std::string& bus_address() const { return address_; }
  /// Replaces the configuration; the daemon reads it at its next call.
  void configure(const std::string& config);
  /// The daemon's record, one JSON text per call, in order.
  std::vector<std::string> records() const;
  /// The payloads written to the display so far, in hex, in order.
  std::vector<std::string> written() const;
  /// The last of them, or "" before the first.
  std::string last_written() const;
  /// The faults injected so far (the configuration's "faults"), by kind.
  std::map<std::string, int> faults() const;
  /// Drops every link, as a display that went away.
  void drop_links() const;
  /// Stops the daemon and starts it again on the same bus, as `systemctl restart bluetooth`: every
  /// object goes with it, and devices are known again only after a discovery.
  void restart_daemon();
  /// Stops the daemon and its bus for good, as a system bus that went away.
  void stop();

  /// What points the agent at the fake: DBUS_SYSTEM_BUS_ADDRESS, as a "NAME=value" text for a
  /// child's environment.
  std::vector<std::string> environment() const;
  /// Sets it in this process.
  void export_environment() const;

 private:
  void start_daemon();

  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

}  // namespace quavir_agent::testing
