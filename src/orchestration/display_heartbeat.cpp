// The display heartbeat: rewrites the display every 300 s.

#include "async/clock.hpp"
#include "async/timing.hpp"
#include "orchestration/cloud_loops.hpp"

namespace quavir_agent::orchestration {

// The display heartbeat recomputes the payload rather than repeating the link's last write: the
// link remembers only its last successful write, so after a failed BUSY this sends BUSY again.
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

}  // namespace quavir_agent::orchestration
