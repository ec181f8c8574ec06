#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/asio.hpp"
#include "async/clock.hpp"
#include "ble/protocol.hpp"

namespace quavir_agent::ble {

/// The platform offers no BLE facility (no adapter, no backend in this build).
class BleUnavailable : public std::runtime_error {
 public:
  BleUnavailable() : std::runtime_error("the BLE facility is not available in this environment") {}
};

/// The display refused the payload itself (too long, or a value it does not take), not the link:
/// the link stays up, and the same bytes would be refused again.
class PayloadRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// True when `failure` is the display refusing the value itself (PayloadRejected).
bool is_refusal(const std::exception_ptr& failure) noexcept;

/// The longest value a GATT attribute can hold: no display takes a longer payload.
inline constexpr std::size_t MAX_ATTRIBUTE_VALUE_LEN = 512;

/// One connection to one peripheral, as the platform's BLE facility offers it. Operations may
/// overlap (a keepalive may run beside a payload write).
class PlatformClient {
 public:
  virtual ~PlatformClient() = default;

  virtual bool is_connected() const = 0;
  /// Connects; fails on an error or when `timeout_seconds` pass.
  virtual async::Awaitable<void> connect(async::Seconds timeout) = 0;
  virtual async::Awaitable<void> disconnect() = 0;
  virtual async::Awaitable<void> write(std::string characteristic_uuid, Bytes data,
                                       bool with_response) = 0;
  virtual async::Awaitable<Bytes> read(std::string characteristic_uuid) = 0;
};

/// A device seen by a scan.
struct DiscoveredDevice {
  std::string address;
  std::optional<std::string> name;
  std::optional<int> rssi;
  /// What the platform needs to make a client for this very device.
  std::shared_ptr<const void> platform_handle;
};

/// The platform's BLE central facility.
class BleCentral {
 public:
  virtual ~BleCentral() = default;

  /// Scans for the device with `address` for at most `timeout_seconds`; nullopt when not seen.
  virtual async::Awaitable<std::optional<DiscoveredDevice>> find_device(std::string address,
                                                                        async::Seconds timeout) = 0;
  /// Scans for `seconds`, only for devices advertising `service_uuid` when one is given.
  virtual async::Awaitable<std::vector<DiscoveredDevice>> scan(
      async::Seconds duration, std::optional<std::string> service_uuid) = 0;
  /// A new, unconnected client for a device the scan found.
  virtual std::shared_ptr<PlatformClient> client_for(const DiscoveredDevice& device) = 0;
  /// A new, unconnected client for an address.
  virtual std::shared_ptr<PlatformClient> client_for_address(const std::string& address) = 0;
};

/// Power-cycles the computer's Bluetooth adapter, which flushes the host stack's cache of devices.
/// Logs what it does and why it could not; never fails.
class AdapterReset {
 public:
  virtual ~AdapterReset() = default;
  virtual async::Awaitable<void> power_cycle() = 0;
};

}  // namespace quavir_agent::ble
