// The tray icon's pixels, drawn from shapes: a disc in the status colour with a white, centred Q.

#include "platform/tray_look.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace quavir_agent::desktop {
namespace {

TEST(TrayLook, ADiscInTheStatusColourWithACentredWhiteQInEverySize) {
  for (const auto& entry : STATUS_COLOURS) {
    for (const int size : ICON_SIZES) {
      SCOPED_TRACE(std::string(entry.name) + " " + std::to_string(size));
      const auto pixels = icon_pixels(entry.word, size);
      ASSERT_EQ(pixels.size(), static_cast<std::size_t>(size * size * 4));
      auto at = [&](int x, int y) { return &pixels[static_cast<std::size_t>(y * size + x) * 4]; };
      EXPECT_EQ(at(0, 0)[0], 0);  // the corners are transparent
      EXPECT_EQ(at(size - 1, size - 1)[0], 0);
      // Inside the disc, off the letter: the status colour, opaque.
      const auto* body = at(size / 2, size / 16 + 1);
      EXPECT_EQ(body[0], 255);
      EXPECT_EQ((Rgb{body[1], body[2], body[3]}), entry.colour);
      // The white ink: its box is centred within a pixel, a letter and not a dot.
      int left = size, right = -1, top = size, bottom = -1;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          const auto* p = at(x, y);
          if (p[0] == 255 && p[1] > 240 && p[2] > 240 && p[3] > 240) {
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
          }
        }
      }
      ASSERT_GE(right, left) << "no white ink";
      EXPECT_LE(std::abs((left + right) - (size - 1)), 2) << left << ".." << right;
      EXPECT_LE(std::abs((top + bottom) - (size - 1)), 2) << top << ".." << bottom;
      EXPECT_GT(bottom - top, size / 3);
    }
  }
  EXPECT_TRUE(icon_pixels(TrayWord::free, 48).empty());
}

}  // namespace
}  // namespace quavir_agent::desktop
