#pragma once

#include <optional>

#include "async/clock.hpp"
#include "domain/live_status.hpp"
#include "domain/manual_status.hpp"

namespace quavir_agent::orchestration {

/// What the cloud loops need of the orchestrator.
class CombinedState {
 public:
  /// Age (on the monotonic clock) from which a stored cloud status is no longer used.
  static constexpr async::Seconds API_STALENESS_S{900.0};

  virtual ~CombinedState() = default;
  /// Chooses the display payload from the hardware, `api_data` (else a fresh stored status) and
  /// starts its send without waiting for it.
  virtual void push_combined_state(std::optional<domain::LiveStatus> api_data = std::nullopt) = 0;
  /// Keeps a live status received now.
  virtual void record_live_status(domain::LiveStatus status) = 0;
  /// The send started last is still running.
  virtual bool send_pending() const noexcept = 0;
  /// The hardware occupancy is BUSY.
  virtual bool last_hw_busy() const noexcept = 0;
  /// The status the person set by hand, while it is set.
  virtual std::optional<domain::ManualStatus> manual_status() const { return std::nullopt; }
};

}  // namespace quavir_agent::orchestration
