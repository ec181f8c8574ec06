#pragma once

#include <optional>
#include <string>

namespace quavir_agent::domain {

/// The cloud's live status of the user's account, as the cloud answer readers make it.
struct LiveStatus {
  bool busy = false;
  bool upcoming = false;
  /// The text the display should show; absent when the answer had none (missing, null, empty).
  std::optional<std::string> payload;

  bool operator==(const LiveStatus&) const = default;
};

}  // namespace quavir_agent::domain
