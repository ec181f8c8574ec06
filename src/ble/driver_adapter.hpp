#pragma once

#include <functional>
#include <memory>

#include "async/clock.hpp"
#include "ble/driver.hpp"
#include "ble/platform.hpp"

namespace quavir_agent::ble {

/// The BLE facility on a callback driver (the desktop module's on Qt, or one that runs on the event
/// loop): each operation's completion is posted back to the awaiting coroutine's event loop. A
/// cancelled operation ends at once with operation_aborted; the driver is told to cancel, and its
/// late completion is dropped.
class DriverCentral final : public BleCentral {
 public:
  /// Makes a driver that runs on `loop`.
  using DriverFactory = std::function<std::shared_ptr<driver::Driver>(async::Executor loop)>;

  /// A driver that runs on threads of its own.
  explicit DriverCentral(std::shared_ptr<driver::Driver> driver);
  /// A driver made for the loop of the first operation, and let go of when that loop shuts down
  /// (the next operation, on another loop, makes a new one).
  explicit DriverCentral(DriverFactory make_driver);

  async::Awaitable<std::optional<DiscoveredDevice>> find_device(std::string address,
                                                                async::Seconds timeout) override;
  async::Awaitable<std::vector<DiscoveredDevice>> scan(
      async::Seconds duration, std::optional<std::string> service_uuid) override;
  std::shared_ptr<PlatformClient> client_for(const DiscoveredDevice& device) override;
  std::shared_ptr<PlatformClient> client_for_address(const std::string& address) override;

  /// Where the clients find the driver.
  struct Source;

 private:
  std::shared_ptr<Source> source_;
};

}  // namespace quavir_agent::ble
