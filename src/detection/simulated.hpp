#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "async/clock.hpp"
#include "detection/base.hpp"

namespace quavir_agent::detection {

/// One scripted moment of a simulation scenario.
struct SimulationStep {
  /// The wait before the snapshot is delivered; already scaled, never negative.
  async::Seconds delay{};
  domain::HardwareSnapshot snapshot;
  /// For people reading a scenario; the detector does not use it.
  std::string label;

  bool operator==(const SimulationStep&) const = default;
};

/// Replays a list of steps: sleeps each step's delay, then hands its snapshot to the callback.
class SimulatedHardwareDetector final : public HardwareDetector {
 public:
  explicit SimulatedHardwareDetector(std::vector<SimulationStep> steps)
      : steps_(std::move(steps)) {}

  /// Replays every step from the first. The stop flag is looked at before each step's delay, so a
  /// step whose delay is being slept when stop() comes is still delivered. A failure of the
  /// callback ends the replay with that failure.
  async::Awaitable<void> start(DetectionCallback callback) override;
  async::Awaitable<void> stop() override;

 private:
  std::vector<SimulationStep> steps_;
  bool stopped_ = false;
};

/// The steps of the named scenario ("default", "bounce", "camera-only", "manual"; any other name
/// gives "default"), each delay scaled to max(0, delay × delay_scale).
std::vector<SimulationStep> build_simulation_steps(std::string_view name = "default",
                                                   double delay_scale = 1.0);

}  // namespace quavir_agent::detection
