#include "orchestration/orchestrator.hpp"

#include "async/clock.hpp"
#include "async/timing.hpp"

namespace quavir_agent::orchestration {

AgentOrchestrator::AgentOrchestrator(async::Executor executor, events::AsyncEventBus& event_bus,
                                     domain::PresenceStateMachine& state_machine,
                                     ble::BleClient& ble_client)
    : event_bus_(event_bus),
      state_machine_(state_machine),
      ble_client_(ble_client),
      log_(log::get_logger("quavir_agent.detection.service")),
      sends_(std::move(executor)) {}

detection::DetectionCallback AgentOrchestrator::detection_callback() {
  return [this](const domain::HardwareSnapshot& snapshot) -> async::Pending {
    return handle_snapshot(snapshot);
  };
}

async::Awaitable<void> AgentOrchestrator::handle_snapshot(domain::HardwareSnapshot snapshot) {
  events::EventData detected = events::DetectionUpdated{snapshot};
  co_await event_bus_.emit(std::move(detected));

  const auto transition = state_machine_.apply_snapshot(snapshot);
  if (!transition.changed) {
    co_return;
  }
  events::EventData changed = events::OccupancyChanged{
      transition.previous_status, transition.current_status, transition.reason};
  co_await event_bus_.emit(std::move(changed));

  last_hw_busy_ = transition.current_status == domain::OccupancyStatus::BUSY;
  if (!manual_) {  // a status set by hand stays on the display
    push_combined_state();
  }
}

void AgentOrchestrator::set_manual(std::optional<domain::ManualStatus> manual) {
  manual_ = std::move(manual);
  push_combined_state();
}

void AgentOrchestrator::push_combined_state(std::optional<domain::LiveStatus> api_data) {
  if (!api_data && last_api_data_ && async::monotonic() - last_api_success_at_ < API_STALENESS_S) {
    api_data = last_api_data_;
  }
  auto state = manual_ ? domain::display_state(*manual_) : domain::combine(last_hw_busy_, api_data);
  if (ble::to_bytes(state.text).size() > ble::MAX_ATTRIBUTE_VALUE_LEN && api_data && !manual_) {
    // A text the display cannot take is never written: the status word stands in for it, so
    // that a busy desk shows busy.
    const domain::LiveStatus without_text{api_data->busy, api_data->upcoming, std::nullopt};
    auto shown = domain::combine(last_hw_busy_, without_text);
    if (oversized_text_ != state.text) {
      log_->warn(
          "The cloud's text has {} bytes, more than the display takes ({}); it shows {} "
          "instead",
          state.text.size(), ble::MAX_ATTRIBUTE_VALUE_LEN, shown.text);
      oversized_text_ = state.text;
    }
    state = std::move(shown);
  }
  // Only the newest payload waits: a send still queued behind the one under way takes this one
  // instead of its own, so that a slow or refusing display ends on the current payload without a
  // burst of stale ones.
  const bool queued = queued_payload_.has_value();
  queued_payload_ = ble::to_bytes(state.text);
  if (_on_state) {
    _on_state(state);
  }
  if (queued) {
    return;
  }
  auto on_end = [log = log_](const async::Task::Result& result) { _log_send_exc(log, result); };
  sends_.spawn(_send(), std::move(on_end), &pending_send_);
}

async::Awaitable<void> AgentOrchestrator::_send() {
  const bool behind = send_lock_.locked();
  auto guard = co_await send_lock_.acquire();  // behind the send under way
  auto payload = std::move(*queued_payload_);
  queued_payload_.reset();
  if (behind && payload == ble_client_.last_delivered()) {
    // The send that was under way when this one was asked for has put these very bytes on the
    // display (the start-up push and the first connection's re-sync, say): written once.
    co_return;
  }
  co_await ble_client_.write_now(std::move(payload));
}

void AgentOrchestrator::_log_send_exc(const log::Logger& log, const async::Task::Result& result) {
  // A send that ended by a cancellation, requested or not (its wait was given up), failed nothing.
  if (result.outcome != async::Task::Outcome::failed || async::is_cancellation(result.failure)) {
    return;
  }
  log->warn("BLE send task failed: {}", log::failure_message(result.failure));
}

void AgentOrchestrator::record_live_status(domain::LiveStatus status) {
  last_api_data_ = std::move(status);
  last_api_success_at_ = async::monotonic();
}

async::Awaitable<void> AgentOrchestrator::wait_for_sends() {
  co_await sends_.join();
}

async::Awaitable<void> AgentOrchestrator::close() {
  co_await sends_.close();
  queued_payload_.reset();
}

}  // namespace quavir_agent::orchestration
