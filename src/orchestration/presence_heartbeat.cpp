// The presence heartbeat: tells the cloud every 25 s whether the hardware makes the user busy.

#include "async/clock.hpp"
#include "async/timing.hpp"
#include "cloud/api.hpp"
#include "orchestration/cloud_loops.hpp"

namespace quavir_agent::orchestration {

async::Awaitable<void> CloudLoops::_mic_heartbeat_loop() {
  const auto session = sessions_(
      {{std::string(cloud::AGENT_KEY_HEADER), api_->token}, {"Content-Type", "application/json"}});
  const auto url = cloud::endpoint_url(api_->url, cloud::PRESENCE_PATH);
  async::Cadence cadence(epoch_, MIC_HEARTBEAT_INTERVAL_S);
  for (;;) {
    const auto began = async::monotonic();
    // Only the hardware occupancy counts; the cloud's own status never enters it.
    cloud::HttpRequest request{"POST", url, {}, cloud::presence_body(state_.last_hw_busy())};
    std::optional<cloud::HttpAnswer> answer;
    if (const auto failure =
            co_await async::attempt(session->request(std::move(request)), answer)) {
      log_->debug("POST /agent/presence failed: {}", log::failure_message(failure));
    } else if (answer->status != 200 && answer->status != 201) {
      log_->debug("POST /agent/presence returned {}", answer->status);
    }
    co_await async::sleep(cadence.wait(began, async::monotonic()));
  }
}

}  // namespace quavir_agent::orchestration
