#pragma once

#include <string>

#include "domain/status.hpp"

namespace quavir_agent::domain {

/// Turns each snapshot into the user's occupancy: BUSY while the camera or the microphone is in
/// use, FREE otherwise. No timers, no smoothing: every snapshot decides on its own.
///
/// Not synchronised; used from the event loop's thread only.
class PresenceStateMachine {
 public:
  explicit PresenceStateMachine(OccupancyStatus initial_status = OccupancyStatus::FREE)
      : current_status_(initial_status) {}

  OccupancyStatus current_status() const noexcept { return current_status_; }

  /// Decides the status for `snapshot`, makes it the current one and returns the transition,
  /// whether or not the status changed.
  StateTransition apply_snapshot(const HardwareSnapshot& snapshot);

 private:
  static std::string _build_reason(const HardwareSnapshot& snapshot, OccupancyStatus next_status);

  OccupancyStatus current_status_;
};

}  // namespace quavir_agent::domain
