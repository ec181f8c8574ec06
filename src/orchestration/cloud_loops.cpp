#include "orchestration/cloud_loops.hpp"

#include "async/clock.hpp"
#include "async/timing.hpp"

namespace quavir_agent::orchestration {

CloudLoops::CloudLoops(async::Executor executor, std::optional<config::ApiSettings> api,
                       CombinedState& state, ble::BleClient& ble_client,
                       events::AsyncEventBus& event_bus, SessionFactory sessions)
    : _api(std::move(api)),
      _state(state),
      _ble_client(ble_client),
      _event_bus(event_bus),
      _sessions(std::move(sessions)),
      _log(log::get_logger("quavir_agent.detection.service")),
      _reports(executor),
      _loops(executor) {}

void CloudLoops::start_api_polling() {
  if (!_has_token()) {
    return;
  }
  auto on_end = [log = _log](const async::Task::Result& result) {
    if (result.outcome == async::Task::Outcome::failed && !async::is_cancellation(result.failure)) {
      log::log_with_stack(*log, log::Level::error, "Cloud loop failed", result.failure);
    }
  };
  _epoch = async::monotonic();
  _loops.spawn(_api_poll_loop(), on_end);
  _loops.spawn(_heartbeat_loop(), on_end);
  _loops.spawn(_mic_heartbeat_loop(), on_end);
  _loops.spawn(_battery_report_loop(), on_end);
  _resync = _event_bus.subscribe(
      std::string(events::to_string(events::EventTopic::BLE_CONNECTED)),
      [this](const events::AgentEvent& event) { return _on_ble_connected(event); });
}

async::Awaitable<void> CloudLoops::stop_api_polling() {
  co_await _loops.close();
}

async::Awaitable<void> CloudLoops::close() {
  co_await _reports.close();
}

// Runs inside the link's connect, which holds its lock while it publishes: it only starts work.
async::Pending CloudLoops::_on_ble_connected(const events::AgentEvent&) {
  _state.push_combined_state();
  // A link that keeps coming back (a display that takes connections but drops them) reports its
  // battery once per battery period, not once per connection.
  const double now = async::monotonic();
  if (_has_token() &&
      (!_last_connection_report || now - *_last_connection_report >= BATTERY_INTERVAL_S)) {
    _last_connection_report = now;
    _reports.spawn(_report_battery_once());
  }
  return std::nullopt;
}

}  // namespace quavir_agent::orchestration
