// The tray's icon in each status colour, drawn by Qt on the offscreen platform.

#include <QGuiApplication>
#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/tray_icon.hpp"
#include "platform/tray_look.hpp"

namespace quavir_agent::desktop {
namespace {

class TrayIconTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tray_test";
    static char* argv[] = {name, nullptr};
    application_ = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete application_;
    application_ = nullptr;
  }
  static inline QGuiApplication* application_ = nullptr;
};

TEST_F(TrayIconTest, CircleInTheStatusColourWithACentredWhiteQ) {
  for (const auto& entry : STATUS_COLOURS) {
    SCOPED_TRACE(std::string(entry.name));
    const QImage icon = make_icon(entry.word);
    ASSERT_EQ(icon.size(), QSize(64, 64));
    EXPECT_EQ(icon.pixelColor(0, 0), QColor(0, 0, 0, 0));
    EXPECT_EQ(icon.pixelColor(63, 63), QColor(0, 0, 0, 0));
    // Inside the circle, off the letter: the status colour.
    EXPECT_EQ(icon.pixelColor(32, 4),
              QColor(entry.colour.red, entry.colour.green, entry.colour.blue, 255));
    // The white ink: its box is centred within a pixel.
    int left = 64, right = -1, top = 64, bottom = -1;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        const QColor c = icon.pixelColor(x, y);
        if (c.red() > 250 && c.green() > 250 && c.blue() > 250) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
      }
    }
    ASSERT_GE(right, left) << "no white ink";
    EXPECT_LE(std::abs((left + right) - 63), 2) << left << ".." << right;
    EXPECT_LE(std::abs((top + bottom) - 63), 2) << top << ".." << bottom;
    EXPECT_GT(bottom - top, 20);  // a letter of about 40 pixels, not a dot
  }
}

}  // namespace
}  // namespace quavir_agent::desktop
