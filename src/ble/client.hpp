#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/lock.hpp"
#include "async/task_scope.hpp"
#include "ble/platform.hpp"
#include "ble/protocol.hpp"
#include "config/settings.hpp"
#include "events/bus.hpp"
#include "log/logging.hpp"

namespace quavir_agent::ble {

/// The link to the display: one persistent GATT connection, kept up by a background loop that
/// reconnects after every drop, re-sends the last payload after a reconnect and writes a keepalive
/// 20 s after the last write. Publishes every connection step and write outcome as "ble." events.
///
/// Runs on the event loop's thread. stop_persistent_connection() ends the loop, which is the
/// link's only background work.
class BleClient {
 public:
  /// What the platform offers: the BLE facility (absent: none, and every connect fails with
  /// BleUnavailable) and the adapter's power cycle (absent: none).
  struct Platform {
    std::shared_ptr<BleCentral> central;
    std::shared_ptr<AdapterReset> adapter_reset;
  };

  BleClient(async::Executor executor, config::BleSettings settings,
            events::AsyncEventBus& event_bus, Platform platform = {});
  BleClient(const BleClient&) = delete;
  BleClient& operator=(const BleClient&) = delete;

  /// A client is held and reports itself connected.
  bool is_connected() const;

  /// Starts the connection loop; does nothing without complete settings or while it runs.
  void start_persistent_connection();
  /// Ends the loop (returning once it has ended), writes the settings' offline text to a link
  /// that is up (none when it is empty), then disconnects; the failure of that disconnect reaches
  /// the caller. Runs to its end also when the caller was cancelled.
  async::Awaitable<void> stop_persistent_connection();
  /// The display is another agent's now: the stop writes no offline text over what it shows.
  void hand_over() noexcept { handed_over_ = true; }

  /// Writes a new payload once the link is ready (waiting up to 60 s), with one retry after a
  /// reconnect. A payload that cannot be delivered is reported as "ble.error" and logged; only a
  /// failure of the platform's disconnect reaches the caller. A payload that the display refuses
  /// as such (PayloadRejected) keeps the link up and is not tried again; its refusal is logged
  /// once per payload.
  async::Awaitable<void> write_now(Bytes payload);
  /// write_now() with the last delivered payload, if there is one.
  async::Awaitable<void> resend_last();
  /// The last payload write_now delivered (what the display shows, as far as the link knows);
  /// empty before the first.
  const Bytes& last_delivered() const noexcept { return last_payload_; }
  /// Calls `observer` (on the loop) each time the display has answered: a reconnection synced
  /// it, or it took a payload. A display that takes the link but no write never does.
  /// When the text the display shows was last written to it (a new payload, or the same one
  /// again after a reconnection; not a keepalive); none before the first.
  std::optional<async::TimePoint> last_delivery() const noexcept { return last_delivery_time_; }
  void on_reachable(std::function<void()> observer) {
    reachable_observers_.push_back(std::move(observer));
  }

  /// Scans for the display and connects to it, unless the link is up; a link the display ended
  /// is reported as "ble.disconnected" first. A connection comes at least 5 s after the one
  /// before it, whoever asks for it. Throws
  /// std::invalid_argument("BLE settings incomplete.") without complete settings, and the
  /// platform's failure (published as "ble.error") when the connection fails.
  async::Awaitable<void> connect();
  /// Drops the link, if one is held: publishes "ble.disconnected" and wakes the loop.
  async::Awaitable<void> disconnect();
  async::Awaitable<void> ensure_connected();
  /// Connects if needed and writes `payload`; publishes "ble.payload_sent", or "ble.error" and
  /// throws when the write fails. A payload longer than a GATT value can be is refused
  /// (PayloadRejected) without touching the link; a write not answered within a few seconds
  /// fails.
  async::Awaitable<void> send_payload(Bytes payload);
  async::Awaitable<Bytes> send_state(PresenceState state);
  /// The display's charge in percent as it reports it; nullopt without a link, on an empty reply
  /// or a failed read.
  async::Awaitable<std::optional<int>> read_battery();

 private:
  std::shared_ptr<PlatformClient> _default_client_factory(const std::string& address);
  async::Awaitable<void> _connection_loop();
  /// One pass of the loop; each gives how long the loop sleeps after it.
  async::Awaitable<async::Seconds> _reconnect_pass();
  async::Awaitable<async::Seconds> _keepalive_pass(async::TimePoint now);
  async::Awaitable<void> _sleep_or_wake(async::Seconds delay);
  async::Awaitable<std::optional<DiscoveredDevice>> _scan_for_device();
  async::Awaitable<void> _reset_bluetooth();
  async::Awaitable<void> _publish_write_failure(const char* reason, const Bytes& payload);
  async::Awaitable<void> _publish_error(const std::exception_ptr& failure);
  async::Awaitable<void> _disconnect_quietly();
  async::Awaitable<void> _say_offline();
  void _reached();
  /// A link the display (or the system) ended is let go and reported as "ble.disconnected";
  /// called with the lock held.
  async::Awaitable<void> _forget_lost_link();
  /// One write with the link's own time limit: a write that is never answered fails.
  /// disconnect(), its platform call limited to `limit` when one is given.
  async::Awaitable<void> _disconnect(std::optional<async::Seconds> limit);
  /// Writes within `limit` (the link's own time limit when none).
  async::Awaitable<void> _write(std::shared_ptr<PlatformClient> client, Bytes data,
                                bool with_response, std::optional<async::Seconds> limit = {});

  config::BleSettings settings_;
  events::AsyncEventBus& event_bus_;
  Platform platform_;
  std::shared_ptr<PlatformClient> client_;
  async::Lock lock_;
  bool keep_connected_ = false;
  async::Event connected_event_;
  async::Event wake_;
  /// The last payload write_now delivered: the keepalive repeats it.
  Bytes last_payload_;
  std::vector<std::function<void()>> reachable_observers_;
  /// The newest payload write_now was asked for, delivered or not: a reconnection writes it, so
  /// that a display that comes back shows what is current rather than what it showed last.
  Bytes wanted_payload_;
  /// What this connection's reconnect sync wrote, while nothing else has been written after it:
  /// a write_now of the same bytes finds them on the display already.
  std::optional<Bytes> synced_payload_;
  async::TimePoint last_write_time_{};
  std::optional<async::TimePoint> last_delivery_time_;
  bool handed_over_ = false;
  /// When a connection was last begun: connections are at least the retry period apart, however
  /// the link was lost and whoever connects (the loop, or a write that finds the link gone).
  std::optional<async::TimePoint> last_connect_attempt_;
  static constexpr async::Seconds RECONNECT_INTERVAL_S{5.0};
  /// The last payload the display refused, so that the refusal is logged once per payload.
  Bytes refused_payload_;
  int not_found_streak_ = 0;
  log::Logger log_;
  async::TaskScope tasks_;  // the connection loop; last, so that it goes first
};

}  // namespace quavir_agent::ble
