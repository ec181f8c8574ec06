#pragma once

// The tray's status colours. Plain C++.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/desktop_module.hpp"

namespace quavir_agent::desktop {

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  bool operator==(const Rgb&) const = default;
};

struct StatusColour {
  TrayWord word;
  std::string_view name;
  Rgb colour;
};

/// The tray's words, their names and their colours.
inline constexpr std::array<StatusColour, 4> STATUS_COLOURS = {{
    {TrayWord::free, "FREE", {34, 197, 94}},
    {TrayWord::busy, "BUSY", {239, 68, 68}},
    {TrayWord::upcoming, "UPCOMING", {245, 158, 11}},
    {TrayWord::offline, "OFFLINE", {156, 163, 175}},
}};

/// The tray's text before anything else is known.
inline constexpr std::string_view STARTING_TEXT = "QUAVIR · Starting…";

/// The colour of a word.
Rgb colour_of(TrayWord word);

}  // namespace quavir_agent::desktop
