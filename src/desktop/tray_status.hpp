#pragma once

// The tray's status colours. Plain C++.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quavir_agent::desktop {

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  bool operator==(const Rgb&) const = default;
};

struct StatusColour {
  std::string_view word;
  Rgb colour;
};

/// The status words and their colours; "OFFLINE" is also the colour of anything else.
inline constexpr std::array<StatusColour, 4> STATUS_COLOURS = {{
    {"FREE", {34, 197, 94}},
    {"BUSY", {239, 68, 68}},
    {"UPCOMING", {245, 158, 11}},
    {"OFFLINE", {156, 163, 175}},
}};

/// The tray's text before anything else is known.
inline constexpr std::string_view STARTING_TEXT = "QUAVIR · Starting…";

/// The colour of a status word; that of "OFFLINE" for any other word.
Rgb colour_of(std::string_view word);

}  // namespace quavir_agent::desktop
