#include "orchestration/orchestrator.hpp"

#include "async/clock.hpp"
#include "async/timing.hpp"

namespace quavir_agent::orchestration {

AgentOrchestrator::AgentOrchestrator(async::Executor executor, events::AsyncEventBus& event_bus,
                                     domain::PresenceStateMachine& state_machine,
                                     ble::BleClient& ble_client)
    : _event_bus(event_bus),
      _state_machine(state_machine),
      _ble_client(ble_client),
      _log(log::get_logger("quavir_agent.detection.service")),
      _sends(std::move(executor)) {}

detection::DetectionCallback AgentOrchestrator::detection_callback() {
  return [this](const domain::HardwareSnapshot& snapshot) -> async::Pending {
    return handle_snapshot(snapshot);
  };
}

async::Awaitable<void> AgentOrchestrator::handle_snapshot(domain::HardwareSnapshot snapshot) {
  events::Payload detection{{"source", snapshot.source},
                            {"camera_in_use", snapshot.camera_in_use},
                            {"microphone_in_use", snapshot.microphone_in_use},
                            {"active_resources", snapshot.active_resources()}};
  if (!snapshot.applications.empty()) {
    detection.add("applications", snapshot.applications);
  }
  co_await _event_bus.emit(events::EventTopic::DETECTION_UPDATED, std::move(detection));

  const auto transition = _state_machine.apply_snapshot(snapshot);
  if (!transition.changed) {
    co_return;
  }
  events::Payload change{{"previous_status", std::string(to_string(transition.previous_status))},
                         {"current_status", std::string(to_string(transition.current_status))},
                         {"reason", transition.reason}};
  co_await _event_bus.emit(events::EventTopic::OCCUPANCY_CHANGED, std::move(change));

  _last_hw_busy = transition.current_status == domain::OccupancyStatus::BUSY;
  push_combined_state();
}

void AgentOrchestrator::push_combined_state(std::optional<domain::LiveStatus> api_data) {
  if (!api_data && _last_api_data && async::monotonic() - _last_api_success_at < API_STALENESS_S) {
    api_data = _last_api_data;
  }
  auto state = domain::combine(_last_hw_busy, api_data);
  if (ble::to_bytes(state.text).size() > ble::MAX_ATTRIBUTE_VALUE_LEN && api_data) {
    // A text the display cannot take is never written: the status word stands in for it, so
    // that a busy desk shows busy.
    const domain::LiveStatus without_text{api_data->busy, api_data->upcoming, std::nullopt};
    auto shown = domain::combine(_last_hw_busy, without_text);
    if (_oversized_text != state.text) {
      _log->warn(
          "The cloud's text has {} bytes, more than the display takes ({}); it shows {} "
          "instead",
          state.text.size(), ble::MAX_ATTRIBUTE_VALUE_LEN, shown.text);
      _oversized_text = state.text;
    }
    state = std::move(shown);
  }
  // Only the newest payload waits: a send still queued behind the one under way takes this one
  // instead of its own, so that a slow or refusing display ends on the current payload without a
  // burst of stale ones.
  const bool queued = _queued_payload.has_value();
  _queued_payload = ble::to_bytes(state.text);
  if (_on_state) {
    _on_state(state);
  }
  if (queued) {
    return;
  }
  auto on_end = [log = _log](const async::Task::Result& result) { _log_send_exc(log, result); };
  _sends.spawn(_send(), std::move(on_end), &_pending_send);
}

async::Awaitable<void> AgentOrchestrator::_send() {
  const bool behind = _send_lock.locked();
  auto guard = co_await _send_lock.acquire();  // behind the send under way
  auto payload = std::move(*_queued_payload);
  _queued_payload.reset();
  if (behind && payload == _ble_client.last_delivered()) {
    // The send that was under way when this one was asked for has put these very bytes on the
    // display (the start-up push and the first connection's re-sync, say): written once.
    co_return;
  }
  co_await _ble_client.write_now(std::move(payload));
}

void AgentOrchestrator::_log_send_exc(const log::Logger& log, const async::Task::Result& result) {
  // A send that ended by a cancellation, requested or not (its wait was given up), failed nothing.
  if (result.outcome != async::Task::Outcome::failed || async::is_cancellation(result.failure)) {
    return;
  }
  log->warn("BLE send task failed: {}", log::failure_message(result.failure));
}

void AgentOrchestrator::record_live_status(domain::LiveStatus status) {
  _last_api_data = std::move(status);
  _last_api_success_at = async::monotonic();
}

async::Awaitable<void> AgentOrchestrator::wait_for_sends() {
  co_await _sends.join();
}

async::Awaitable<void> AgentOrchestrator::close() {
  co_await _sends.close();
  _queued_payload.reset();
}

}  // namespace quavir_agent::orchestration
