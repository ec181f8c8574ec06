#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quavir_agent::domain {

/// A wall-clock time stamp in UTC.
using Timestamp = std::chrono::system_clock::time_point;

enum class OccupancyStatus { FREE, BUSY };

/// "free" or "busy": the status as it leaves the process.
std::string_view to_string(OccupancyStatus status) noexcept;
std::optional<OccupancyStatus> parse_occupancy_status(std::string_view text) noexcept;

/// One observation of camera and microphone activity.
struct HardwareSnapshot {
  bool camera_in_use = false;
  /// On macOS also set for a headset call or meeting-application audio.
  bool microphone_in_use = false;
  /// Short tag of the producer: "macos:poll", "windows:registry", "sim:<step>".
  std::string source = "unknown";
  /// When the observation was made; carried along, read by no component.
  Timestamp occurred_at = std::chrono::system_clock::now();
  /// The applications that use them, when the detector can tell (names, sorted).
  std::vector<std::string> applications;

  bool any_in_use() const noexcept { return camera_in_use || microphone_in_use; }
  /// "camera" if the camera is in use, then "microphone" if the microphone is.
  std::vector<std::string> active_resources() const;

  bool operator==(const HardwareSnapshot&) const = default;
};

/// The result of applying one snapshot to the state machine.
struct StateTransition {
  OccupancyStatus previous_status;
  OccupancyStatus current_status;
  HardwareSnapshot snapshot;
  std::string reason;
  bool changed;

  bool operator==(const StateTransition&) const = default;
};

}  // namespace quavir_agent::domain
