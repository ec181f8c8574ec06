// The display heartbeat: rewrites the display every 300 s.

#include "async/timing.hpp"
#include "orchestration/cloud_loops.hpp"

namespace quavir_agent::orchestration {

// The display heartbeat recomputes the payload rather than repeating the link's last write: the
// link remembers only its last successful write, so after a failed BUSY this sends BUSY again.
async::Awaitable<void> CloudLoops::_heartbeat_loop() {
  for (;;) {
    co_await async::sleep(HEARTBEAT_INTERVAL_S);
    if (!_state.send_pending()) {
      _state.push_combined_state();
    }
  }
}

}  // namespace quavir_agent::orchestration
