// The display heartbeat: rewrites the display every 300 s.

#include "async/clock.hpp"
#include "async/timing.hpp"
#include "orchestration/cloud_loops.hpp"

namespace quavir_agent::orchestration {

// The display heartbeat recomputes the payload rather than repeating the link's last write: the
// link remembers only its last successful write, so after a failed BUSY this sends BUSY again.
async::Awaitable<void> CloudLoops::_heartbeat_loop() {
  async::Cadence cadence(_epoch, HEARTBEAT_INTERVAL_S);
  for (double began = _epoch;;) {
    co_await async::sleep(cadence.wait(began, async::monotonic()));
    began = async::monotonic();
    if (!_state.send_pending()) {
      _state.push_combined_state();
    }
  }
}

}  // namespace quavir_agent::orchestration
