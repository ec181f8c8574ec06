#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/display_state.hpp"

namespace quavir_agent::domain {

/// A status the person set, which the display and the tray show instead of what the agent
/// decides: busy (with a text of their own, or the status word) or free, until a moment of the
/// wall clock or until it is changed.
struct ManualStatus {
  StatusWord word = StatusWord::busy;
  /// The person's text, busy only; empty: the status word.
  std::string text;
  /// When it ends, in seconds since the Unix epoch; none: when it is changed.
  std::optional<std::int64_t> until_s;

  bool operator==(const ManualStatus&) const = default;
};

/// The longest a manual status may be set for: a week.
inline constexpr std::int64_t LONGEST_MANUAL_S = 7 * 24 * 3600;

/// What the display shows while it is set: "BUSY" or the person's text; "FREE".
DisplayState display_state(const ManualStatus& manual);

/// Its time has come at `now_s`.
bool has_ended(const ManualStatus& manual, std::int64_t now_s) noexcept;

/// A duration in the person's words: whole numbers with a unit each, "90s", "30m", "1h",
/// "1h30m", "2d". Why not, when it is unreadable, zero or over a week.
std::optional<std::int64_t> parse_duration(std::string_view words, std::string& why_not);

/// Why a text cannot be shown: not UTF-8, a control character, more than `limit` bytes. None when
/// it can.
std::optional<std::string> text_problem(std::string_view text, std::size_t limit);

/// Why a manual status cannot be set at `now_s` (a word other than busy or free, a text for free,
/// a text the display cannot show in `limit` bytes, an end that has passed or is more than a week
/// away). None when it can.
std::optional<std::string> manual_problem(const ManualStatus& manual, std::int64_t now_s,
                                          std::size_t limit);

}  // namespace quavir_agent::domain
