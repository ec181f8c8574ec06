// The reports to the cloud: presence every 25 s and the display's battery.

#include "async/timing.hpp"
#include "cloud/api.hpp"
#include "orchestration/cloud_loops.hpp"

namespace quavir_agent::orchestration {

async::Awaitable<void> CloudLoops::_mic_heartbeat_loop() {
  // The key and the address are read once, before the loop, so a running loop keeps the ones it
  // started with.
  const auto session = _sessions(
      {{std::string(cloud::AGENT_KEY_HEADER), _api->token}, {"Content-Type", "application/json"}});
  const auto url = cloud::endpoint_url(_api->url, cloud::PRESENCE_PATH);
  for (;;) {
    // Only the hardware occupancy counts; the cloud's own status never enters it.
    cloud::HttpRequest request{"POST", url, {}, cloud::presence_body(_state.last_hw_busy())};
    // Declared anew each round, so an earlier answer is not judged again; its status is read only
    // when attempt reported no failure.
    std::optional<cloud::HttpAnswer> answer;
    if (const auto failure =
            co_await async::attempt(session->request(std::move(request)), answer)) {
      _log->debug("POST /agent/presence failed: {}", log::failure_message(failure));
    } else if (answer->status != 200 && answer->status != 201) {
      _log->debug("POST /agent/presence returned {}", answer->status);
    }
    // Reached after a failure too, so a cloud that cannot be reached is not asked in a tight loop.
    co_await async::sleep(MIC_HEARTBEAT_INTERVAL_S);
  }
}

// Sends one reading and does not retry. The display is read first, so without a level neither a
// session nor a request is made.
async::Awaitable<void> CloudLoops::_report_battery_once() {
  const auto level = co_await _ble_client.read_battery();
  if (!level) {
    co_return;  // no link, or the read failed
  }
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
