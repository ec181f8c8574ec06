#pragma once

// The tray's look, shared by its two implementations: the status colours and the icon's pixels.
// Plain C++.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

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

/// The sizes the icon is drawn in, in pixels.
inline constexpr std::array<int, 3> ICON_SIZES = {22, 32, 64};

/// The icon for a word in one of ICON_SIZES: a disc in the word's colour with a white "Q" whose
/// inked box is centred, drawn from shapes (no font) when the program was compiled. Each pixel
/// is four bytes, alpha, red, green, blue (not premultiplied), rows from the top. Empty for a
/// size not in ICON_SIZES.
std::vector<std::uint8_t> icon_pixels(TrayWord word, int size);

}  // namespace quavir_agent::desktop
