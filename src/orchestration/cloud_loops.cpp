// The cloud side of the agent: the live-status poll (its own class), the display heartbeat, the
// presence heartbeat and the battery reports.

#include "orchestration/cloud_loops.hpp"

#include "async/clock.hpp"
#include "async/lock.hpp"
#include "async/timing.hpp"
#include "cloud/api.hpp"

namespace quavir_agent::orchestration {
namespace {

// A session that several loops share: each request waits for the one before it to end, so that
// they all go over the same connection.
class TakingTurns final : public cloud::HttpSession {
 public:
  explicit TakingTurns(std::unique_ptr<cloud::HttpSession> session)
      : session_(std::move(session)) {}

  async::Awaitable<cloud::HttpAnswer> request(cloud::HttpRequest request) override {
    const auto turn = co_await turn_.acquire();
    co_return co_await session_->request(std::move(request));
  }

 private:
  std::unique_ptr<cloud::HttpSession> session_;
  async::Lock turn_;
};

}  // namespace

CloudLoops::CloudLoops(async::Executor executor, std::optional<config::ApiSettings> api,
                       CombinedState& state, ble::BleClient& ble_client,
                       events::AsyncEventBus& event_bus, SessionFactory sessions)
    : api_(std::move(api)),
      state_(state),
      ble_client_(ble_client),
      event_bus_(event_bus),
      sessions_(std::move(sessions)),
      log_(log::get_logger("quavir_agent.detection.service")),
      reports_(executor),
      loops_(executor) {}

void CloudLoops::start_api_polling() {
  if (!_has_token() || poll_) {
    return;  // without a token there is nothing to poll; once started, the loops run on
  }
  auto on_end = [log = log_](const async::Task::Result& result) {
    if (result.outcome == async::Task::Outcome::failed && !async::is_cancellation(result.failure)) {
      log::log_with_stack(*log, log::Level::error, "Cloud loop failed", result.failure);
    }
  };
  // The steps count from the process's grid, which the display's keepalive keeps to as well.
  epoch_ = async::grid_step_before(async::monotonic());
  session_ = std::make_shared<TakingTurns>(
      sessions_({{std::string(cloud::AGENT_KEY_HEADER), api_->token}}));
  poll_.emplace(
      *api_, state_, report_, log_,
      [this](bool rejected) {
        if (token_observer_) {
          token_observer_(rejected);
        }
      },
      [this](bool unreachable) {
        if (reach_observer_) {
          reach_observer_(unreachable);
        }
      });
  loops_.spawn(poll_->run(session_, epoch_), on_end);
  loops_.spawn(_heartbeat_loop(), on_end);
  loops_.spawn(_mic_heartbeat_loop(session_), on_end);
  loops_.spawn(_battery_report_loop(), on_end);
  resync_ = event_bus_.on<events::BleConnected>(
      [this](const events::BleConnected& connected) { return _on_ble_connected(connected); });
}

async::Awaitable<void> CloudLoops::stop_api_polling() {
  co_await loops_.close();
  session_.reset();  // battery reports still under way keep it until they end
}

async::Awaitable<void> CloudLoops::close() {
  co_await reports_.close();
}

// Runs inside the link's connect, which holds its lock while it publishes: it only starts work.
async::Pending CloudLoops::_on_ble_connected(const events::BleConnected&) {
  state_.push_combined_state();
  // A link that keeps coming back (a display that takes connections but drops them) reports its
  // battery once per battery period, not once per connection.
  const auto now = async::monotonic();
  if (_has_token() &&
      (!last_connection_report_ || now - *last_connection_report_ >= BATTERY_INTERVAL_S)) {
    last_connection_report_ = now;
    reports_.spawn(_report_battery_once());
  }
  return std::nullopt;
}

// The display heartbeat rewrites the display every 300 s. It recomputes the payload rather than
// repeating the link's last write: the link remembers only its last successful write, so after a
// failed BUSY this sends BUSY again.
async::Awaitable<void> CloudLoops::_heartbeat_loop() {
  async::Cadence cadence(epoch_, HEARTBEAT_INTERVAL_S);
  for (async::TimePoint began = epoch_;;) {
    co_await async::sleep(cadence.wait(began, async::monotonic()));
    began = async::monotonic();
    if (!state_.send_pending()) {
      state_.push_combined_state();
    }
  }
}

// The presence heartbeat tells the cloud every 25 s whether the hardware makes the user busy.
async::Awaitable<void> CloudLoops::_mic_heartbeat_loop(
    std::shared_ptr<cloud::HttpSession> session) {
  const auto url = cloud::endpoint_url(api_->url, cloud::PRESENCE_PATH);
  async::Cadence cadence(epoch_, MIC_HEARTBEAT_INTERVAL_S);
  for (;;) {
    const auto began = async::monotonic();
    // Only the hardware occupancy counts; the cloud's own status never enters it. A status the
    // person set goes beside it.
    cloud::HttpRequest request{
        "POST", url, {}, cloud::presence_body(state_.last_hw_busy(), state_.manual_status())};
    std::optional<cloud::HttpAnswer> answer;
    CloudReport::Outcome outcome{"ok", {}};
    if (const auto failure =
            co_await async::attempt(session->request(std::move(request)), answer)) {
      log_->debug("POST /agent/presence failed: {}", log::failure_message(failure));
      outcome.outcome = "failed: " + log::failure_message(failure);
    } else if (answer->status != 200 && answer->status != 201) {
      log_->debug("POST /agent/presence returned {}", answer->status);
      outcome.outcome = "HTTP " + std::to_string(answer->status);
    }
    outcome.at = async::monotonic();
    report_.last_presence = std::move(outcome);
    co_await async::sleep(cadence.wait(began, async::monotonic()));
  }
}

// The battery reports: the display's level every 600 s and after each connection.
async::Awaitable<void> CloudLoops::_battery_report_loop() {
  async::Cadence cadence(epoch_, BATTERY_INTERVAL_S);
  for (async::TimePoint began = epoch_;;) {
    co_await async::sleep(cadence.wait(began, async::monotonic()));
    began = async::monotonic();
    if (_has_token()) {
      co_await _report_battery_once();
    }
  }
}

async::Awaitable<void> CloudLoops::_report_battery_once() {
  const auto level = co_await ble_client_.read_battery();
  if (!level) {
    co_return;  // no link, or the read failed
  }
  report_.battery = *level;
  report_.battery_at = async::monotonic();
  const auto session = session_;
  if (!session) {
    co_return;  // the loops have stopped meanwhile
  }
  cloud::HttpRequest request{"PATCH",
                             cloud::endpoint_url(api_->url, cloud::BATTERY_PATH),
                             {},
                             cloud::battery_body(*level)};
  std::optional<cloud::HttpAnswer> answer;
  CloudReport::Outcome outcome{"ok", {}};
  if (const auto failure = co_await async::attempt(session->request(std::move(request)), answer)) {
    log_->debug("Battery report failed: {}", log::failure_message(failure));
    outcome.outcome = "failed: " + log::failure_message(failure);
  } else if (answer->status / 100 == 2) {
    log_->debug("Battery reported: {}% (HTTP {})", *level, answer->status);
  } else {
    // The service did not take it: a failure, not a report.
    log_->debug("Battery report failed: HTTP {} ({}%)", answer->status, *level);
    outcome.outcome = "HTTP " + std::to_string(answer->status);
  }
  outcome.at = async::monotonic();
  report_.last_battery_report = std::move(outcome);
}

}  // namespace quavir_agent::orchestration
