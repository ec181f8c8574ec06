/*
 * Derives the next status from one snapshot, words the reason for it, and hands both back together
 * with the status they replace.
 */
#include "domain/state_machine.hpp"

namespace quavir_agent::domain {

StateTransition PresenceStateMachine::apply_snapshot(const HardwareSnapshot& snapshot) {
  const auto next = snapshot.any_in_use() ? OccupancyStatus::BUSY : OccupancyStatus::FREE;
  // Built before current_status_ is overwritten below: the previous status and the changed flag
  // are read from it, so assigning first would report every transition as unchanged.
  StateTransition transition{current_status_, next, snapshot, _build_reason(snapshot, next),
                             next != current_status_};
  current_status_ = next;
  return transition;
}

std::string PresenceStateMachine::_build_reason(const HardwareSnapshot& snapshot,
                                                OccupancyStatus next_status) {
  if (next_status == OccupancyStatus::FREE) {
    return "no active camera or microphone usage";
  }
  std::string reason = "resources active: ";
  const auto resources = snapshot.active_resources();
  for (std::size_t i = 0; i < resources.size(); ++i) {
    if (i > 0) {
      reason += ", ";
    }
    reason += resources[i];
  }
  return reason;
}

}  // namespace quavir_agent::domain
