#pragma once

#include <functional>

#include "async/pending.hpp"
#include "domain/status.hpp"

namespace quavir_agent::detection {

/// Receives one snapshot; completes at once or returns pending work, which the detector waits
/// for before its next step.
using DetectionCallback = std::function<async::Pending(const domain::HardwareSnapshot&)>;

/// Turns what the machine knows about camera and microphone use into snapshots.
class HardwareDetector {
 public:
  virtual ~HardwareDetector() = default;

  /// Delivers snapshots to `callback` one at a time, never entering it again before its previous
  /// call, pending work included, has finished. Returns when detection has ended. Accepts
  /// cancellation wherever it waits.
  virtual async::Awaitable<void> start(DetectionCallback callback) = 0;

  /// Asks a running start() to end and returns without waiting for it; harmless at any time.
  virtual async::Awaitable<void> stop() = 0;
};

}  // namespace quavir_agent::detection
