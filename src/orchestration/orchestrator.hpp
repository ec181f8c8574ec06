#pragma once

#include <functional>
#include <optional>

#include "async/clock.hpp"
#include "async/lock.hpp"
#include "async/task_scope.hpp"
#include "ble/client.hpp"
#include "config/settings.hpp"
#include "detection/base.hpp"
#include "domain/display_state.hpp"
#include "domain/live_status.hpp"
#include "domain/state_machine.hpp"
#include "events/bus.hpp"
#include "log/logging.hpp"
#include "orchestration/combined_state.hpp"

namespace quavir_agent::orchestration {

/// The bridge from what the agent observes to what the display shows: publishes each snapshot,
/// runs the state machine, and on an occupancy change pushes the payload of the combined-state
/// rule (hardware first, then a fresh cloud status) to the display, one write at a time, in push
/// order.
///
/// Everything runs on the event loop's thread. Borrows the bus, the state machine and the link;
/// its sends are its background work, which close() ends.
class AgentOrchestrator final : public CombinedState {
 public:
  AgentOrchestrator(async::Executor executor, events::AsyncEventBus& event_bus,
                    domain::PresenceStateMachine& state_machine, ble::BleClient& ble_client);
  AgentOrchestrator(const AgentOrchestrator&) = delete;
  AgentOrchestrator& operator=(const AgentOrchestrator&) = delete;

  /// The detection callback: publishes "detection.updated", applies the snapshot and, when the
  /// occupancy changed, publishes "occupancy.changed" and starts the send of the combined state.
  /// Never waits for the display write.
  async::Awaitable<void> handle_snapshot(domain::HardwareSnapshot snapshot);

  /// handle_snapshot as a detector's callback.
  detection::DetectionCallback detection_callback();

  /// Chooses the payload (the given record, else a stored one younger than 900 s) and starts its
  /// send as a background task of its own, which send_pending() reports from the moment of the
  /// call. Returns without waiting for it. Sends coalesce: while one waits behind the send under
  /// way, a newer push replaces its payload.
  void push_combined_state(std::optional<domain::LiveStatus> api_data = std::nullopt) override;

  /// Called (on the loop's thread) with every state chosen from now on, before its send.
  void on_state(std::function<void(const domain::DisplayState&)> observer) {
    _on_state = std::move(observer);
  }

  /// Keeps a cloud status received now for the combined-state rule.
  void record_live_status(domain::LiveStatus status) override;
  /// Lets go of the stored cloud status (the agent was unlinked): the hardware decides alone.
  void forget_live_status() noexcept { last_api_data_.reset(); }

  /// The status the person set by hand, which the display shows instead of the combined state
  /// while it is set (none: back to the combined state); pushed at once. Whoever sets it ends it.
  void set_manual(std::optional<domain::ManualStatus> manual);
  std::optional<domain::ManualStatus> manual_status() const override { return manual_; }

  /// The send started last is still running.
  bool send_pending() const noexcept override {
    return pending_send_.valid() && !pending_send_.done();
  }
  bool last_hw_busy() const noexcept override { return last_hw_busy_; }

  /// Waits until every send started so far has ended (each is bounded by the link's own waits).
  async::Awaitable<void> wait_for_sends();
  /// Cancels the sends still under way and returns once they have ended.
  async::Awaitable<void> close();

 private:
  /// Writes the queued payload once the sends before it have ended.
  async::Awaitable<void> _send();
  static void _log_send_exc(const log::Logger& log, const async::Task::Result& result);

  events::AsyncEventBus& event_bus_;
  domain::PresenceStateMachine& state_machine_;
  ble::BleClient& ble_client_;
  async::Task pending_send_;
  bool last_hw_busy_ = false;
  std::optional<domain::LiveStatus> last_api_data_;
  std::optional<domain::ManualStatus> manual_;
  /// The payload of the send that waits behind the one under way, if any.
  std::optional<ble::Bytes> queued_payload_;
  std::function<void(const domain::DisplayState&)> _on_state;
  /// The last cloud text too long for the display that was logged, so that it is logged once.
  std::string oversized_text_;
  async::TimePoint last_api_success_at_{};
  async::Lock send_lock_;
  log::Logger log_;
  async::TaskScope sends_;  // last, so that it goes first
};

}  // namespace quavir_agent::orchestration
