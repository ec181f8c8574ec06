/*
 * Replays scripted camera and microphone states in place of real probes. Each scenario is a
 * constant table of rows; build_simulation_steps() picks a table by name and build() turns its
 * rows into steps with scaled delays. The detector then walks those steps in order, sleeping,
 * calling back and awaiting what the callback returns. start() and stop() share one unlocked bool,
 * so both have to run on the same thread.
 */
#include "detection/simulated.hpp"

#include <algorithm>

#include "async/timing.hpp"

namespace quavir_agent::detection {
namespace {

struct ScriptRow {
  double delay;
  bool camera;
  bool microphone;
  const char* source;
  const char* label;
};

constexpr ScriptRow default_script[] = {
    {0.0, false, false, "sim:init", "initial free"},
    {0.3, false, true, "sim:meeting-start", "busy on microphone"},
    {0.3, false, false, "sim:meeting-end", "free on meeting end"},
};

constexpr ScriptRow bounce_script[] = {
    {0.0, false, false, "sim:init", "initial free"},
    {0.2, false, true, "sim:join-call", "busy on mic"},
    {0.2, false, false, "sim:mute-end", "free"},
    {0.2, true, true, "sim:camera-on", "busy on camera and mic"},
    {0.2, false, false, "sim:end-call", "free again"},
};

constexpr ScriptRow camera_only_script[] = {
    {0.0, false, false, "sim:init", "initial free"},
    {0.2, true, false, "sim:camera-only", "busy on camera"},
    {0.2, false, false, "sim:camera-off", "free"},
};

// The hardware's side of the scenario with a status set by hand (its manual side is the
// simulation session's): the microphone comes while the status is set, and stays after it ends.
constexpr ScriptRow manual_script[] = {
    {0.0, false, false, "sim:init", "initial free"},
    {0.4, false, true, "sim:mic-on", "busy on microphone, under the status set by hand"},
    {0.4, false, false, "sim:mic-off", "free"},
};

// Taking the table by reference lets N be deduced, so a row can be added without touching a count.
template <std::size_t N>
std::vector<SimulationStep> build(const ScriptRow (&script)[N], double delay_scale) {
  std::vector<SimulationStep> steps;
  steps.reserve(N);
  // Read once, so the snapshots of one scenario carry the same time: that of the build, not of
  // their delivery.
  const auto now = std::chrono::system_clock::now();
  for (const auto& row : script) {
    // A scale of 2 turns 0.3 into 0.6; a scale of -1 gives -0.3, which is raised to 0.
    steps.push_back({async::Seconds(std::max(0.0, row.delay * delay_scale)),
                     domain::HardwareSnapshot{row.camera, row.microphone, row.source, now},
                     row.label});
  }
  return steps;
}

}  // namespace

async::Awaitable<void> SimulatedHardwareDetector::start(DetectionCallback callback) {
  // Cleared here so that a detector can be replayed after a stop(); a stop() that comes before
  // start() therefore has no effect.
  stopped_ = false;
  for (const auto& step : steps_) {
    if (stopped_) {
      break;
    }
    if (step.delay > async::Seconds::zero()) {
      co_await async::sleep(step.delay);
    }
    // The callback's pending work is finished before the next step, so its duration adds to the
    // next delay.
    if (auto pending = callback(step.snapshot)) {
      co_await std::move(*pending);
    }
  }
}

async::Awaitable<void> SimulatedHardwareDetector::stop() {
  stopped_ = true;
  co_return;
}

std::vector<SimulationStep> build_simulation_steps(std::string_view name, double delay_scale) {
  if (name == "bounce") {
    return build(bounce_script, delay_scale);
  }
  if (name == "camera-only") {
    return build(camera_only_script, delay_scale);
  }
  if (name == "manual") {
    return build(manual_script, delay_scale);
  }
  return build(default_script, delay_scale);
}

}  // namespace quavir_agent::detection
