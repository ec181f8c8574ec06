// The battery reports: the display's level every 600 s and after each connection.

#include "async/clock.hpp"
#include "async/timing.hpp"
#include "cloud/api.hpp"
#include "orchestration/cloud_loops.hpp"

namespace quavir_agent::orchestration {

async::Awaitable<void> CloudLoops::_battery_report_loop() {
  async::Cadence cadence(epoch_, BATTERY_INTERVAL_S);
  // Starting from `epoch_` makes the first round wait as well, so no report goes out as soon as
  // the loop starts.
  for (async::TimePoint began = epoch_;;) {
    co_await async::sleep(cadence.wait(began, async::monotonic()));
    began = async::monotonic();
    if (_has_token()) {
      co_await _report_battery_once();
    }
  }
}

// Callers check _has_token() first, because `api_` is dereferenced here without a test.
async::Awaitable<void> CloudLoops::_report_battery_once() {
  const auto level = co_await ble_client_.read_battery();
  if (!level) {
    co_return;  // no link, or the read failed
  }
  // Stored before the request, so the report keeps the level read even when sending it fails.
  report_.battery = *level;
  report_.battery_at = async::monotonic();
  // This session has no default headers, so the request below carries the token itself.
  const auto session = sessions_({});
  cloud::HttpRequest request{
      "PATCH",
      cloud::endpoint_url(api_->url, cloud::BATTERY_PATH),
      {{std::string(cloud::AGENT_KEY_HEADER), api_->token}, {"Content-Type", "application/json"}},
      cloud::battery_body(*level)};
  std::optional<cloud::HttpAnswer> answer;
  // A failed request ends here as a debug line, so the loop lives on to its next step.
  if (const auto failure = co_await async::attempt(session->request(std::move(request)), answer)) {
    log_->debug("Battery report failed: {}", log::failure_message(failure));
  } else {
    log_->debug("Battery reported: {}% (HTTP {})", *level, answer->status);
  }
}

}  // namespace quavir_agent::orchestration
