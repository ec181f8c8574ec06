#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/clock.hpp"
#include "ble/platform.hpp"

namespace quavir_agent::ble {

/// One write that the in-memory display accepted.
struct RecordedWrite {
  std::string characteristic_uuid;
  Bytes payload;
  bool response;

  bool operator==(const RecordedWrite&) const = default;
};

class InMemoryDisplay;

/// A client of the in-memory display, in the place of the platform's client: records every write
/// it accepts, and fails every connect or every write when its display was told to. It has
/// nothing to read but the battery level.
class FakeBleClient final : public PlatformClient {
 public:
  FakeBleClient(InMemoryDisplay& display, std::string address, bool from_scan);

  bool is_connected() const override { return is_connected_; }
  async::Awaitable<void> connect(async::Seconds timeout = async::Seconds(10.0)) override;
  async::Awaitable<void> disconnect() override;
  /// Accepted whether or not the client is connected.
  async::Awaitable<void> write(std::string characteristic_uuid, Bytes data,
                               bool with_response = true) override;
  async::Awaitable<Bytes> read(std::string characteristic_uuid) override;

  const std::string address;
  /// Made for a device that a scan found, rather than for a bare address.
  const bool from_scan;
  std::vector<RecordedWrite> writes;

 private:
  friend class InMemoryDisplay;
  InMemoryDisplay& display_;
  bool is_connected_ = false;
};

/// The calls of the in-memory display that a script can delay, fail or hang.
enum class DisplayCall { find, scan, connect, disconnect, write, read };

/// A scripted, in-memory display and the BLE facility that reaches it: the simulation's display,
/// and the tests' stand-in for the platform.
///
/// Every call can be given a delay (on the event loop's clock), and the Nth call of a kind can be
/// made to fail or never to complete (until it is cancelled), so that a test can stop the link
/// while a connect or a write is still in flight. Used from the loop's thread only; it must
/// outlive the clients it makes.
class InMemoryDisplay final : public BleCentral {
 public:
  /// A write as the display received it: what and when (seconds on the monotonic clock).
  struct TimedWrite {
    std::string uuid;
    Bytes data;
    bool with_response;
    async::TimePoint at;
  };

  /// `fail_on_connect` / `fail_on_write`: every connect / write fails with the simulation's
  /// messages.
  explicit InMemoryDisplay(std::string address, bool fail_on_connect = false,
                           bool fail_on_write = false);

  // BleCentral
  async::Awaitable<std::optional<DiscoveredDevice>> find_device(std::string address,
                                                                async::Seconds timeout) override;
  async::Awaitable<std::vector<DiscoveredDevice>> scan(
      async::Seconds duration, std::optional<std::string> service_uuid) override;
  std::shared_ptr<PlatformClient> client_for(const DiscoveredDevice& device) override;
  std::shared_ptr<PlatformClient> client_for_address(const std::string& address) override;

  // The script.
  /// Each call of `call` takes `seconds` before it acts.
  void set_delay(DisplayCall call, async::Seconds delay);
  /// The `nth` call of `call` from now on (1: the next one) fails with `message`.
  void fail_call(DisplayCall call, int nth, std::string message);
  /// Every call of `call` from now on fails with `message`; nullopt ends that.
  void fail_calls(DisplayCall call, std::optional<std::string> message);
  /// The `nth` call of `call` from now on never completes; it ends only when it is cancelled.
  void hang_call(DisplayCall call, int nth);
  /// The longest value the display takes on its current connection; a longer one is refused
  /// (PayloadRejected) and the link kept. None: any value up to the GATT limit.
  std::optional<std::size_t> longest_value;
  /// Decides per write whether it fails (a message) or is accepted (nullopt).
  std::function<std::optional<std::string>(const TimedWrite&)> write_fault;
  /// Ends the link right after each write it accepts (a display that resets after a write).
  bool drop_after_write = false;

  /// In range: a scan finds it and a connect reaches it ("Device not found" otherwise).
  bool reachable = true;
  /// Seen by a scan of its address, as a device whose client is made for it; otherwise connects
  /// go through a client made for the bare address.
  bool advertising = true;
  std::optional<std::string> name = std::string("QUAVIR");
  int rssi = -50;
  /// What the battery characteristic answers.
  Bytes battery{0x64};
  /// What a scan lists besides this display (when it is reachable and advertising).
  std::vector<DiscoveredDevice> other_devices;

  /// Forgets the writes recorded so far, the display's and its clients'.
  void forget_writes();
  /// Forgets all that was recorded (writes, connects, scans) and the clients nobody else holds
  /// any more: for long runs, whose records would otherwise only grow.
  void forget_history();
  /// The link is lost without a disconnect (the display switched off or rebooted).
  void drop_link();

  const std::string& address() const noexcept { return address_; }
  int calls(DisplayCall call) const noexcept { return calls_[index(call)]; }
  /// Every write accepted, by every client, in order.
  const std::vector<TimedWrite>& writes() const noexcept { return writes_; }
  /// Every client made, in order.
  const std::vector<std::shared_ptr<FakeBleClient>>& clients() const noexcept { return clients_; }
  /// The time-out of every connect, in order.
  const std::vector<async::Seconds>& connect_timeouts() const noexcept { return connect_timeouts_; }
  /// The arguments of every scan, in order.
  const std::vector<std::pair<async::Seconds, std::optional<std::string>>>& scans() const noexcept {
    return scans_;
  }

 private:
  friend class FakeBleClient;
  static constexpr std::size_t index(DisplayCall call) { return static_cast<std::size_t>(call); }
  /// Counts the call, waits its delay, hangs or fails as scripted.
  async::Awaitable<void> _enter(DisplayCall call);
  std::shared_ptr<FakeBleClient> _make(const std::string& address, bool from_scan);

  struct Script {
    async::Seconds delay{};
    std::map<int, std::string> failures;  // by call number
    std::map<int, bool> hangs;
    std::optional<std::string> every;
  };

  std::string address_;
  bool fail_on_connect_;
  bool fail_on_write_;
  std::array<Script, 6> scripts_;
  std::array<int, 6> calls_{};
  std::vector<TimedWrite> writes_;
  std::vector<std::shared_ptr<FakeBleClient>> clients_;
  std::vector<async::Seconds> connect_timeouts_;
  std::vector<std::pair<async::Seconds, std::optional<std::string>>> scans_;
};

}  // namespace quavir_agent::ble
