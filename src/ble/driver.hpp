#pragma once

// The BLE driver interface of the desktop module: plain C++ with completion callbacks, so that
// the module and the executable share no Asio build, no coroutine ABI and no Qt type.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quavir_agent::ble::driver {

/// A span of time in seconds, fractions included.
using Seconds = std::chrono::duration<double>;

/// How an operation ended: nothing when it succeeded, else what went wrong, in words for the log
/// (naming the device and the operation).
using Error = std::optional<std::string>;

/// An operation under way. cancel() asks the driver to abandon it; its completion still comes
/// (with an error), and the caller may ignore it. Any thread; destroying the handle does not
/// cancel.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual void cancel() noexcept = 0;
};
using OperationHandle = std::unique_ptr<Operation>;

/// A device that a scan saw.
struct FoundDevice {
  /// The platform's form: "C0:FF:EE:00:00:01", or the device's UUID on macOS.
  std::string address;
  /// Empty when the device has no name.
  std::string name;
  /// In dBm; nothing when the platform reported none.
  std::optional<int> rssi;
};

using Completion = std::function<void(Error)>;
using ScanCompletion = std::function<void(Error, std::vector<FoundDevice>)>;
using ReadCompletion = std::function<void(Error, std::vector<std::uint8_t>)>;

/// One peripheral and its connection. Every operation calls its completion exactly once, on a
/// thread of the driver (a driver driven from the event loop: on the loop's thread); destroying the
/// peripheral ends the operations still under way with an error.
class Peripheral {
 public:
  virtual ~Peripheral() = default;

  /// Connected and its services known. Any thread.
  virtual bool is_connected() const noexcept = 0;
  /// Connects and discovers the services; fails when `timeout_seconds` pass first.
  virtual OperationHandle connect(Seconds timeout, Completion done) = 0;
  virtual OperationHandle disconnect(Completion done) = 0;
  virtual OperationHandle write(std::string characteristic_uuid, std::vector<std::uint8_t> data,
                                bool with_response, Completion done) = 0;
  virtual OperationHandle read(std::string characteristic_uuid, ReadCompletion done) = 0;
};

/// The platform's BLE central facility.
class Driver {
 public:
  virtual ~Driver() = default;

  /// Scans for `seconds`; with `service_uuid`, only devices that advertise it. Devices in the
  /// order they were first seen.
  virtual OperationHandle scan(Seconds duration, std::optional<std::string> service_uuid,
                               ScanCompletion done) = 0;
  /// Scans until the device with `address` is seen, for at most `timeout_seconds`: that one
  /// device, or none.
  virtual OperationHandle find(std::string address, Seconds timeout, ScanCompletion done) = 0;
  /// A new, unconnected peripheral for `address`.
  virtual std::shared_ptr<Peripheral> peripheral(std::string address) = 0;
};

}  // namespace quavir_agent::ble::driver
