#include "orchestration/live_status_poll.hpp"

#include <algorithm>

#include "async/timing.hpp"
#include "cloud/api.hpp"
#include "cloud/redirects.hpp"
#include "util/utf8.hpp"

namespace quavir_agent::orchestration {
namespace {

// interval × 2^failures, capped; the doubling stops at the cap, so it never overflows.
async::Seconds backoff(async::Seconds interval, int failures) {
  async::Seconds wait = interval;
  for (int i = 0; i < failures && wait < LiveStatusPoll::MAX_BACKOFF_S; ++i) {
    wait *= 2.0;
  }
  return std::min(LiveStatusPoll::MAX_BACKOFF_S, wait);
}

// The wait that a "Retry-After" asks for, kept between the poll's own interval and the cap: a
// service that asks for no wait at all (0, 000) gets one poll per interval, never a storm.
async::Seconds asked_wait(async::Seconds interval, async::Seconds asked) {
  return std::clamp(asked, interval, std::max(interval, LiveStatusPoll::MAX_BACKOFF_S));
}

// The statuses by which a service says it is busy or down for a while: their "Retry-After" is
// obeyed as a rejection's is.
bool asks_for_patience(int status) {
  return status == 429 || status == 503;
}

}  // namespace

LiveStatusPoll::LiveStatusPoll(config::ApiSettings api, CombinedState& state, CloudReport& report,
                               log::Logger log, std::function<void(bool rejected)> token_changed,
                               std::function<void(bool unreachable)> reach_changed)
    : api_(std::move(api)),
      state_(state),
      report_(report),
      log_(std::move(log)),
      token_changed_(std::move(token_changed)),
      reach_changed_(std::move(reach_changed)) {}

async::Awaitable<void> LiveStatusPoll::run(std::shared_ptr<cloud::HttpSession> session,
                                           async::TimePoint epoch) {
  const auto url = cloud::endpoint_url(api_.url, cloud::LIVE_STATUS_PATH);
  const async::Seconds interval = api_.poll_interval;
  // Polls keep to the steps that the other cloud loops share: they wake together.
  async::Cadence cadence(epoch, interval);
  for (;;) {
    const auto began = async::monotonic();
    cloud::HttpRequest request{"GET", url, {}, std::nullopt};
    std::optional<cloud::HttpAnswer> answer;
    // A timeout or a transport failure is a failed poll: nothing is logged. A redirect on the
    // same server is followed; one elsewhere is not (the token goes nowhere else).
    const auto failure = co_await async::attempt(
        cloud::request_following_redirects(*session, std::move(request)), answer);
    CloudReport::Poll poll{"ok", async::monotonic()};
    std::optional<async::Seconds> back_off;
    if (failure) {
      poll.outcome = "failed: " + log::failure_message(failure);
    } else if (const auto redirect = cloud::unfollowed_redirect(*answer)) {
      poll.outcome = "not followed: " + util::printable(*redirect);
      if (!said_redirect_) {
        log_->warn(
            "The live status answers with a redirect that is not followed ({}): the agent's token "
            "goes to its own service only",
            util::printable(*redirect));
        said_redirect_ = true;
      }
    } else if (answer->status == 401) {
      poll.outcome = "rejected (401)";
      back_off = _rejected(*answer);
    } else if (asks_for_patience(answer->status)) {
      poll.outcome = "HTTP " + std::to_string(answer->status);
      // The last good status stays on the display meanwhile, until it grows stale.
      back_off = _asked_to_wait(*answer);
    } else if (answer->status == 200) {
      _accepted(*answer, poll);
    } else {
      poll.outcome = "HTTP " + std::to_string(answer->status);
    }
    // The service reached: it answered with a status, said what it thinks of the token, or
    // asked for patience (which the back-off line says).
    _reached(poll.outcome == "ok" ||
                 (answer && (answer->status == 401 || asks_for_patience(answer->status))),
             poll.at);
    report_.last_poll = std::move(poll);
    // A wait of one interval is no back-off, whoever asked for it.
    report_.back_off_until =
        back_off && *back_off > interval
            ? std::optional<async::TimePoint>(async::monotonic() + async::to_duration(*back_off))
            : std::nullopt;
    co_await async::sleep(back_off ? *back_off : cadence.wait(began, async::monotonic()));
  }
}

async::Seconds LiveStatusPoll::_rejected(const cloud::HttpAnswer& answer) {
  ++auth_failures_;
  const auto asked = cloud::retry_after_seconds(answer);
  const auto interval = api_.poll_interval;
  const auto back_off = asked ? asked_wait(interval, *asked) : backoff(interval, auth_failures_);
  log_->warn(
      "API token rejected (401) — calendar/Slack integration disabled. Re-pair the agent to "
      "restore it. Backing off {:.0f}s.",
      back_off.count());
  _token_rejected(true);
  return back_off;
}

std::optional<async::Seconds> LiveStatusPoll::_asked_to_wait(const cloud::HttpAnswer& answer) {
  const auto asked = cloud::retry_after_seconds(answer);
  if (!asked) {
    return std::nullopt;
  }
  const auto back_off = asked_wait(api_.poll_interval, *asked);
  if (back_off > api_.poll_interval && !said_wait_) {
    log_->info(
        "The service is busy (HTTP {}) and asked the agent to wait: polling again in {:.0f}s",
        answer.status, back_off.count());
    said_wait_ = true;
  }
  return back_off;
}

void LiveStatusPoll::_reached(bool reached, async::TimePoint at) {
  if (reached) {
    report_.failing_since.reset();
    said_redirect_ = false;
    if (report_.unreachable) {
      report_.unreachable = false;
      log_->info("The QUAVIR account can be reached again");
      if (reach_changed_) {
        reach_changed_(false);
      }
    }
    return;
  }
  if (!report_.failing_since) {
    report_.failing_since = at;
  }
  if (!report_.unreachable && at - *report_.failing_since >= CloudReport::UNREACHABLE_AFTER_S) {
    report_.unreachable = true;
    log_->warn("The QUAVIR account cannot be reached: every poll has failed for {:.0f} minutes",
               async::Seconds(at - *report_.failing_since).count() / 60.0);
    if (reach_changed_) {
      reach_changed_(true);
    }
  }
}

void LiveStatusPoll::_accepted(const cloud::HttpAnswer& answer, CloudReport::Poll& poll) {
  auth_failures_ = 0;
  said_wait_ = false;
  _token_rejected(false);
  std::optional<domain::LiveStatus> status;
  try {
    status = cloud::read_live_status(answer);
  } catch (const cloud::UnreadableAnswer&) {
    poll.outcome = "unreadable answer";  // a failed poll
    return;
  }
  const auto now = async::monotonic();
  report_.live_status = *status;
  report_.live_status_at = now;
  const bool expired = last_kept_at_ && now - *last_kept_at_ >= CombinedState::API_STALENESS_S;
  last_kept_at_ = now;
  state_.record_live_status(*status);
  const bool effective_busy = status->busy && !status->upcoming;
  const bool shown = status->busy || status->upcoming;
  const bool new_text = shown && status->payload != last_text_;
  if (effective_busy != last_busy_ || status->upcoming != last_upcoming_ || expired || new_text) {
    last_busy_ = effective_busy;
    last_upcoming_ = status->upcoming;
    last_text_ = status->payload;
    state_.push_combined_state(*status);
  }
}

void LiveStatusPoll::_token_rejected(bool rejected) {
  if (rejected == report_.token_rejected) {
    return;
  }
  report_.token_rejected = rejected;
  if (token_changed_) {
    token_changed_(rejected);
  }
}

}  // namespace quavir_agent::orchestration
