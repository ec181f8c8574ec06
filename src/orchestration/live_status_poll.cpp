// The live-status poll: brings the user's cloud busy/upcoming status to the display, and backs
// off while the service rejects the agent token.

#include <algorithm>

#include "async/clock.hpp"
#include "async/timing.hpp"
#include "cloud/api.hpp"
#include "orchestration/cloud_loops.hpp"

namespace quavir_agent::orchestration {
namespace {

// interval × 2^failures, capped; the doubling stops at the cap, so it never overflows.
async::Seconds backoff(async::Seconds interval, int failures) {
  async::Seconds wait = interval;
  for (int i = 0; i < failures && wait < CloudLoops::MAX_AUTH_BACKOFF_S; ++i) {
    wait *= 2.0;
  }
  return std::min(CloudLoops::MAX_AUTH_BACKOFF_S, wait);
}

// The wait that a "Retry-After" asks for, kept between the poll's own interval and the cap: a
// service that asks for no wait at all (0, 000) gets one poll per interval, never a storm.
async::Seconds asked_wait(async::Seconds interval, async::Seconds asked) {
  return std::clamp(asked, interval, std::max(interval, CloudLoops::MAX_AUTH_BACKOFF_S));
}

// The statuses by which a service says it is busy or down for a while: their "Retry-After" is
// obeyed as a rejection's is.
bool asks_for_patience(int status) {
  return status == 429 || status == 503;
}

}  // namespace

async::Awaitable<void> CloudLoops::_api_poll_loop() {
  const auto session = sessions_({{std::string(cloud::AGENT_KEY_HEADER), api_->token}});
  const auto url = cloud::endpoint_url(api_->url, cloud::LIVE_STATUS_PATH);
  const async::Seconds interval = api_->poll_interval;
  int auth_failures = 0;
  bool last_api_busy = false;
  bool last_api_upcoming = false;
  // A new text while busy or upcoming is a new thing for the display to show ("1:1 with Sam"
  // after "Design review"), not something to wait for the heartbeat for.
  std::optional<std::string> last_api_text;
  // The service's request to wait is said once, until it answers again.
  bool said_wait = false;
  // When the last readable status came: once it is older than the staleness limit, the display
  // has gone back to the hardware's state, whatever the poll last pushed.
  std::optional<async::TimePoint> last_kept_at;
  // Polls keep to the steps that the other cloud loops share: they wake together.
  async::Cadence cadence(epoch_, interval);
  for (;;) {
    const auto began = async::monotonic();
    std::optional<async::Seconds> back_off;
    cloud::HttpRequest request{"GET", url, {}, std::nullopt};
    std::optional<cloud::HttpAnswer> answer;
    // A timeout or a transport failure is a failed poll: nothing is logged.
    const auto failure = co_await async::attempt(session->request(std::move(request)), answer);
    CloudReport::Poll poll{"ok", async::monotonic()};
    if (failure) {
      poll.outcome = "failed: " + log::failure_message(failure);
    } else if (answer->status != 200 && answer->status != 401) {
      poll.outcome = "HTTP " + std::to_string(answer->status);
    }
    if (!failure && answer->status == 401) {
      poll.outcome = "rejected (401)";
      ++auth_failures;
      const auto asked = cloud::retry_after_seconds(*answer);
      back_off = asked ? asked_wait(interval, *asked) : backoff(interval, auth_failures);
      log_->warn(
          "API token rejected (401) — calendar/Slack integration disabled. Re-pair the agent to "
          "restore it. Backing off {:.0f}s.",
          back_off->count());
      if (!token_rejected_) {
        token_rejected_ = true;
        if (_token_observer) {
          _token_observer(true);
        }
      }
    } else if (!failure && asks_for_patience(answer->status)) {
      // The last good status stays on the display meanwhile, until it grows stale.
      if (const auto asked = cloud::retry_after_seconds(*answer)) {
        back_off = asked_wait(interval, *asked);
        if (*back_off > interval && !said_wait) {
          log_->info(
              "The service is busy (HTTP {}) and asked the agent to wait: polling again "
              "in {:.0f}s",
              answer->status, back_off->count());
          said_wait = true;
        }
      }
    } else if (!failure && answer->status == 200) {
      auth_failures = 0;
      said_wait = false;
      if (token_rejected_) {
        token_rejected_ = false;
        if (_token_observer) {
          _token_observer(false);
        }
      }
      std::optional<domain::LiveStatus> status;
      try {
        status = cloud::read_live_status(*answer);
      } catch (const cloud::UnreadableAnswer&) {
        poll.outcome = "unreadable answer";  // a failed poll
      }
      if (status) {
        const auto now = async::monotonic();
        report_.live_status = *status;
        report_.live_status_at = now;
        const bool expired = last_kept_at && now - *last_kept_at >= CombinedState::API_STALENESS_S;
        last_kept_at = now;
        state_.record_live_status(*status);
        const bool effective_busy = status->busy && !status->upcoming;
        const bool shown = status->busy || status->upcoming;
        const bool new_text = shown && status->payload != last_api_text;
        if (effective_busy != last_api_busy || status->upcoming != last_api_upcoming || expired ||
            new_text) {
          last_api_busy = effective_busy;
          last_api_upcoming = status->upcoming;
          last_api_text = status->payload;
          state_.push_combined_state(*status);
        }
      }
    }
    report_.last_poll = std::move(poll);
    // A wait of one interval is no back-off, whoever asked for it.
    report_.back_off_until =
        back_off && *back_off > interval
            ? std::optional<async::TimePoint>(async::monotonic() + async::to_duration(*back_off))
            : std::nullopt;
    co_await async::sleep(back_off ? *back_off : cadence.wait(began, async::monotonic()));
  }
}

}  // namespace quavir_agent::orchestration
