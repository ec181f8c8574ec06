#include "orchestration/cloud_loops.hpp"

#include "async/clock.hpp"
#include "async/timing.hpp"

namespace quavir_agent::orchestration {

CloudLoops::CloudLoops(async::Executor executor, std::optional<config::ApiSettings> api,
                       CombinedState& state, ble::BleClient& ble_client,
                       events::AsyncEventBus& event_bus, SessionFactory sessions)
    : api_(std::move(api)),
      state_(state),
      ble_client_(ble_client),
      event_bus_(event_bus),
      sessions_(std::move(sessions)),
      log_(log::get_logger("quavir_agent.detection.service")),
      reports_(executor),
      loops_(executor) {}

void CloudLoops::start_api_polling() {
  if (!_has_token()) {
    return;
  }
  auto on_end = [log = log_](const async::Task::Result& result) {
    if (result.outcome == async::Task::Outcome::failed && !async::is_cancellation(result.failure)) {
      log::log_with_stack(*log, log::Level::error, "Cloud loop failed", result.failure);
    }
  };
  epoch_ = async::monotonic();
  loops_.spawn(_api_poll_loop(), on_end);
  loops_.spawn(_heartbeat_loop(), on_end);
  loops_.spawn(_mic_heartbeat_loop(), on_end);
  loops_.spawn(_battery_report_loop(), on_end);
  resync_ = event_bus_.subscribe(
      std::string(events::to_string(events::EventTopic::BLE_CONNECTED)),
      [this](const events::AgentEvent& event) { return _on_ble_connected(event); });
}

async::Awaitable<void> CloudLoops::stop_api_polling() {
  co_await loops_.close();
}

async::Awaitable<void> CloudLoops::close() {
  co_await reports_.close();
}

// Runs inside the link's connect, which holds its lock while it publishes: it only starts work.
async::Pending CloudLoops::_on_ble_connected(const events::AgentEvent&) {
  state_.push_combined_state();
  // A link that keeps coming back (a display that takes connections but drops them) reports its
  // battery once per battery period, not once per connection.
  const auto now = async::monotonic();
  if (_has_token() &&
      (!last_connection_report_ || now - *last_connection_report_ >= BATTERY_INTERVAL_S)) {
    last_connection_report_ = now;
    reports_.spawn(_report_battery_once());
  }
  return std::nullopt;
}

}  // namespace quavir_agent::orchestration
