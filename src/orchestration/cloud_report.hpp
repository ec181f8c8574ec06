#pragma once

#include <optional>
#include <string>

#include "async/clock.hpp"
#include "domain/live_status.hpp"

namespace quavir_agent::orchestration {

/// What the cloud loops last saw, for a person asking the running agent. Times are on the
/// monotonic clock.
struct CloudReport {
  struct Poll {
    /// "ok", "rejected (401)", "HTTP <status>", "unreadable answer" or "failed: <reason>".
    std::string outcome;
    async::TimePoint at{};
  };
  std::optional<Poll> last_poll;
  /// The last readable live status, and when it came.
  std::optional<domain::LiveStatus> live_status;
  async::TimePoint live_status_at{};
  /// Until when the poll backs off because the service rejects the token or asked it to wait.
  std::optional<async::TimePoint> back_off_until;
  /// The service rejects the agent's token (until it accepts it again).
  bool token_rejected = false;
  /// The display's battery level as last read, and when.
  std::optional<int> battery;
  async::TimePoint battery_at{};
};

}  // namespace quavir_agent::orchestration
