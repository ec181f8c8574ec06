#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/clock.hpp"
#include "async/task_scope.hpp"
#include "ble/client.hpp"
#include "cloud/http.hpp"
#include "config/settings.hpp"
#include "events/bus.hpp"
#include "log/logging.hpp"
#include "orchestration/cloud_report.hpp"
#include "orchestration/combined_state.hpp"
#include "orchestration/live_status_poll.hpp"

namespace quavir_agent::orchestration {

/// The cloud side of the agent: the live-status poll, the display heartbeat, the presence
/// heartbeat and the battery loop, and the resynchronisation after each display connection.
/// Every request goes over one session, and so over one kept-alive connection, in turns: the
/// poll's, the presence reports' and the battery reports'. Every background task lives in a scope
/// that stop_api_polling() and close() end. Runs on the event loop's thread.
class CloudLoops {
 public:
  static constexpr async::Seconds HEARTBEAT_INTERVAL_S{300.0};
  static constexpr async::Seconds MIC_HEARTBEAT_INTERVAL_S{25.0};
  static constexpr async::Seconds BATTERY_INTERVAL_S{600.0};

  CloudLoops(async::Executor executor, std::optional<config::ApiSettings> api, CombinedState& state,
             ble::BleClient& ble_client, events::AsyncEventBus& event_bus, SessionFactory sessions);

  /// Starts the four loops and subscribes the resynchronisation to "ble.connected", when a
  /// token is held; otherwise, or when they were started already, does nothing.
  void start_api_polling();
  /// Ends the four loops (each at its current wait); their session closes with the last battery
  /// report still under way. The subscription stays, and battery reports already sending go on
  /// until close(); one that reads the display's level after the stop sends nothing.
  async::Awaitable<void> stop_api_polling();
  /// Ends the battery reports still under way.
  async::Awaitable<void> close();

  const CloudReport& report() const noexcept { return report_; }

  /// Called on the loop when the service begins to reject the token (true) and when it accepts
  /// it again (false).
  void on_token_rejected(std::function<void(bool rejected)> observer) {
    token_observer_ = std::move(observer);
  }
  /// Called on the loop when the account becomes out of reach (true) and when it is reached
  /// again (false); the report says since when.
  void on_unreachable(std::function<void(bool unreachable)> observer) {
    reach_observer_ = std::move(observer);
  }

 private:
  /// One battery report: the display's level, if the link has one, sent to the cloud.
  async::Awaitable<void> _report_battery_once();
  async::Awaitable<void> _heartbeat_loop();
  async::Awaitable<void> _mic_heartbeat_loop(std::shared_ptr<cloud::HttpSession> session);
  async::Awaitable<void> _battery_report_loop();
  async::Pending _on_ble_connected(const events::BleConnected& connected);
  bool _has_token() const noexcept { return api_ && api_->is_configured(); }

  std::optional<config::ApiSettings> api_;
  CombinedState& state_;
  ble::BleClient& ble_client_;
  events::AsyncEventBus& event_bus_;
  SessionFactory sessions_;
  /// The one session of the loops and the reports, while the loops run; each of them holds it too,
  /// so that it closes with the last of them.
  std::shared_ptr<cloud::HttpSession> session_;
  log::Logger log_;
  events::Subscription resync_;
  CloudReport report_;
  std::function<void(bool)> token_observer_;
  std::function<void(bool)> reach_observer_;
  std::optional<LiveStatusPoll> poll_;
  /// When the loops started: their steps count from it, so that they come due together.
  async::TimePoint epoch_{};
  /// When a connection last started a battery report.
  std::optional<async::TimePoint> last_connection_report_;
  async::TaskScope reports_;  // battery reports started by a connection
  async::TaskScope loops_;    // last, so that it goes first
};

}  // namespace quavir_agent::orchestration
