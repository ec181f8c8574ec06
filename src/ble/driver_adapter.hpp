#pragma once

#include <memory>

#include "async/clock.hpp"
#include "ble/driver.hpp"
#include "ble/platform.hpp"

namespace quavir_agent::ble {

/// The BLE facility on a callback driver that runs on threads of its own (the desktop module's, on
/// Qt): each operation's completion is posted back to the awaiting coroutine's event loop. A
/// cancelled operation ends at once with operation_aborted; the driver is told to cancel, and its
/// late completion is dropped.
class DriverCentral final : public BleCentral {
 public:
  explicit DriverCentral(std::shared_ptr<driver::Driver> driver);

  async::Awaitable<std::optional<DiscoveredDevice>> find_device(std::string address,
                                                                async::Seconds timeout) override;
  async::Awaitable<std::vector<DiscoveredDevice>> scan(
      async::Seconds duration, std::optional<std::string> service_uuid) override;
  std::shared_ptr<PlatformClient> client_for(const DiscoveredDevice& device) override;
  std::shared_ptr<PlatformClient> client_for_address(const std::string& address) override;

 private:
  std::shared_ptr<driver::Driver> driver_;
};

}  // namespace quavir_agent::ble
