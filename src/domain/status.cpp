/*
 * Maps occupancy to its text and back, and names the resources a snapshot marks as in use.
 */
#include "domain/status.hpp"

namespace quavir_agent::domain {

std::string_view to_string(OccupancyStatus status) noexcept {
  return status == OccupancyStatus::BUSY ? "busy" : "free";
}

std::optional<OccupancyStatus> parse_occupancy_status(std::string_view text) noexcept {
  // The match is exact, so "Busy" gives nullopt; both literals must stay equal to those in
  // to_string.
  if (text == "free") {
    return OccupancyStatus::FREE;
  }
  if (text == "busy") {
    return OccupancyStatus::BUSY;
  }
  return std::nullopt;
}

std::vector<std::string> HardwareSnapshot::active_resources() const {
  std::vector<std::string> resources;
  if (camera_in_use) {
    resources.emplace_back("camera");
  }
  if (microphone_in_use) {
    resources.emplace_back("microphone");
  }
  return resources;
}

}  // namespace quavir_agent::domain
