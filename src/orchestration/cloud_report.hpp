#pragma once

#include <optional>
#include <string>

#include "async/clock.hpp"
#include "domain/live_status.hpp"

namespace quavir_agent::orchestration {

/// What the cloud loops last saw, for a person asking the running agent. Times are on the
/// monotonic clock.
struct CloudReport {
  /// After this long with every poll failed, the account is said to be out of reach.
  static constexpr async::Seconds UNREACHABLE_AFTER_S{180.0};

  /// What a request came to, and when.
  struct Outcome {
    /// "ok", "rejected (401)", "HTTP <status>", "unreadable answer", "not followed: HTTP 301 to
    /// <where>" or "failed: <reason>".
    std::string outcome;
    async::TimePoint at{};
  };
  using Poll = Outcome;
  std::optional<Poll> last_poll;
  /// The first of the polls that have failed since the last one that reached the service.
  std::optional<async::TimePoint> failing_since;
  /// Every poll has failed for UNREACHABLE_AFTER_S: the account cannot be reached since
  /// `failing_since`.
  bool unreachable = false;
  /// The last presence report and the last battery report.
  std::optional<Outcome> last_presence;
  std::optional<Outcome> last_battery_report;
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
