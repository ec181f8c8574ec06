#pragma once

#include <memory>
#include <string>

#include "ble/platform.hpp"

namespace quavir_agent::ble::bluez {

/// The BLE facility on the Bluetooth daemon's own D-Bus API (org.bluez on the system bus), run on
/// the event loop of the coroutine that uses it: the loop waits on the bus connection, no thread
/// is started, and every operation is an awaitable that ends on that loop. Cancelling an operation
/// ends it at once (a connect under way tells the daemon to let go of the device). Signals are
/// taken only from the daemon's current owner of org.bluez; the daemon going away, or the bus
/// connection lost, drops every link.
///
/// What it holds on the bus belongs to the loop of its first operation and is let go of when that
/// loop shuts down; an operation on a later loop opens the bus again.
class Central final : public BleCentral {
 public:
  Central();
  ~Central() override;

  async::Awaitable<std::optional<DiscoveredDevice>> find_device(std::string address,
                                                                async::Seconds timeout) override;
  async::Awaitable<std::vector<DiscoveredDevice>> scan(
      async::Seconds duration, std::optional<std::string> service_uuid) override;
  std::shared_ptr<PlatformClient> client_for(const DiscoveredDevice& device) override;
  std::shared_ptr<PlatformClient> client_for_address(const std::string& address) override;

  /// The bus connection of the current loop, shared by the scans and the clients.
  struct Home;

 private:
  std::shared_ptr<Home> home_;
};

}  // namespace quavir_agent::ble::bluez
