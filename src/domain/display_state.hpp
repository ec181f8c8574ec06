#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/live_status.hpp"

namespace quavir_agent::domain {

/// The status a display text stands for.
enum class StatusWord { free, busy, upcoming };

/// "FREE", "BUSY", "UPCOMING".
std::string_view to_string(StatusWord word) noexcept;

/// What the display is to show: the status, and the text written to it (the cloud's own text, or
/// the status word).
struct DisplayState {
  StatusWord word = StatusWord::free;
  std::string text = "FREE";

  bool operator==(const DisplayState&) const = default;
};

/// The combined state: the hardware busy wins ("BUSY"); else the cloud's upcoming or busy status
/// with its text (the status word when it has none; an upcoming status without a text shows
/// "FREE"); else "FREE". Upcoming wins over busy.
DisplayState combine(bool hardware_busy, const std::optional<LiveStatus>& cloud);

/// The line a person reads for it beside the display (the tray's): "QUAVIR · " and the text when
/// the text begins with a status word ("QUAVIR · BUSY – call"), else "QUAVIR · " and the status
/// word, " · " and the text ("QUAVIR · BUSY · In a meeting").
std::string status_line(const DisplayState& state);

}  // namespace quavir_agent::domain
