// The battery reports: the display's level every 600 s and after each connection.

#include "async/clock.hpp"
#include "async/timing.hpp"
#include "cloud/api.hpp"
#include "orchestration/cloud_loops.hpp"

namespace quavir_agent::orchestration {

async::Awaitable<void> CloudLoops::_battery_report_loop() {
  async::Cadence cadence(_epoch, BATTERY_INTERVAL_S);
  for (double began = _epoch;;) {
    co_await async::sleep(cadence.wait(began, async::monotonic()));
    began = async::monotonic();
    if (_has_token()) {
      co_await _report_battery_once();
    }
  }
}

async::Awaitable<void> CloudLoops::_report_battery_once() {
  const auto level = co_await _ble_client.read_battery();
  if (!level) {
    co_return;  // no link, or the read failed
  }
  _report.battery = *level;
  _report.battery_at = async::monotonic();
  const auto session = _sessions({});
  cloud::HttpRequest request{
      "PATCH",
      cloud::endpoint_url(_api->url, cloud::BATTERY_PATH),
      {{std::string(cloud::AGENT_KEY_HEADER), _api->token}, {"Content-Type", "application/json"}},
      cloud::battery_body(*level)};
  std::optional<cloud::HttpAnswer> answer;
  if (const auto failure = co_await async::attempt(session->request(std::move(request)), answer)) {
    _log->debug("Battery report failed: {}", log::failure_message(failure));
  } else {
    _log->debug("Battery reported: {}% (HTTP {})", *level, answer->status);
  }
}

}  // namespace quavir_agent::orchestration
