#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/clock.hpp"
#include "cloud/http.hpp"
#include "config/settings.hpp"
#include "log/logging.hpp"
#include "orchestration/cloud_report.hpp"
#include "orchestration/combined_state.hpp"

namespace quavir_agent::orchestration {

/// Makes an HTTP session with the given default headers.
using SessionFactory =
    std::function<std::unique_ptr<cloud::HttpSession>(cloud::Headers default_headers)>;

/// The live-status poll: brings the user's cloud busy/upcoming status to the display every poll
/// interval, and backs off while the service rejects the agent's token or asks it to wait. What
/// each poll found goes to the report.
class LiveStatusPoll {
 public:
  /// The longest wait between two polls, whatever the service asks.
  static constexpr async::Seconds MAX_BACKOFF_S{300.0};

  /// `token_changed` is called when the service begins to reject the token (true) and when it
  /// accepts it again (false); `reach_changed` when the account becomes out of reach (true: every
  /// poll has failed for CloudReport::UNREACHABLE_AFTER_S) and when a poll reaches it again.
  LiveStatusPoll(config::ApiSettings api, CombinedState& state, CloudReport& report,
                 log::Logger log, std::function<void(bool rejected)> token_changed,
                 std::function<void(bool unreachable)> reach_changed = {});

  /// Polls until cancelled, over `session` (which sends the token), on the steps that count from
  /// `epoch`.
  async::Awaitable<void> run(std::shared_ptr<cloud::HttpSession> session, async::TimePoint epoch);

 private:
  /// The token was rejected: the back-off before the next poll.
  async::Seconds _rejected(const cloud::HttpAnswer& answer);
  /// The service is busy or down: the wait it asked for, if it asked.
  std::optional<async::Seconds> _asked_to_wait(const cloud::HttpAnswer& answer);
  /// A status came: it is read and, when it changes what the display shows, pushed.
  void _accepted(const cloud::HttpAnswer& answer, CloudReport::Poll& poll);
  void _token_rejected(bool rejected);
  /// A poll reached the service (whatever it said of the token) or failed, at `at`.
  void _reached(bool reached, async::TimePoint at);

  config::ApiSettings api_;
  CombinedState& state_;
  CloudReport& report_;
  log::Logger log_;
  std::function<void(bool)> token_changed_;
  std::function<void(bool)> reach_changed_;
  int auth_failures_ = 0;
  bool last_busy_ = false;
  bool last_upcoming_ = false;
  // A new text while busy or upcoming is a new thing for the display to show ("1:1 with Sam"
  // after "Design review"), not something to wait for the heartbeat for.
  std::optional<std::string> last_text_;
  // The service's request to wait is said once, until it answers again.
  bool said_wait_ = false;
  // A redirect that is not followed is said once, until a poll is answered.
  bool said_redirect_ = false;
  // When the last readable status came: once it is older than the staleness limit, the display
  // has gone back to the hardware's state, whatever the poll last pushed.
  std::optional<async::TimePoint> last_kept_at_;
};

}  // namespace quavir_agent::orchestration
