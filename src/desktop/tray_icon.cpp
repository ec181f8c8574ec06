/*
 * Paints the icon as vector shapes in paint_icon(), while make_icon() copies ready bytes from
 * icon_pixels() and does not call the painter.
 */
#include "desktop/tray_icon.hpp"

#include <QFont>
#include <QPainterPath>
#include <cmath>

#include "platform/tray_look.hpp"

namespace quavir_agent::desktop {

void paint_icon(QPainter& painter, int size, TrayWord word) {
  const auto rgb = colour_of(word);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(rgb.red, rgb.green, rgb.blue, 255));
  // The circle's box runs from pixel 0 to pixel size - 1 inclusive.
  painter.drawEllipse(QRectF(0, 0, size, size));

  QFont font = painter.font();
  // Integer arithmetic: size 64 gives 40 pixels, size 22 gives 13.
  font.setPixelSize(size * 40 / 64);
  // The letter's inked box, not its advance box, is what is centred.
  QPainterPath letter;
  letter.addText(0, 0, font, QStringLiteral("Q"));
  const QRectF ink = letter.boundingRect();
  // Ink 27 wide that starts at 2, in size 64: floor(18.5) - 2 = 16, so the ink begins at pixel 18.
  const double x = std::floor((size - ink.width()) / 2.0) - ink.left();
  const double y = std::floor((size - ink.height()) / 2.0) - ink.top();
  painter.setBrush(QColor(255, 255, 255, 255));
  painter.drawPath(letter.translated(x, y));
}

QImage make_icon(TrayWord word) {
  constexpr int SIZE = 64;
  const auto pixels = icon_pixels(word, SIZE);
  QImage image(SIZE, SIZE, QImage::Format_ARGB32);
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      // Rows follow each other, four bytes a pixel with alpha first: pixel (3, 2) starts at (2 *
      // 64 + 3) * 4 = 524.
      const auto* argb = &pixels[static_cast<std::size_t>(y * SIZE + x) * 4];
      image.setPixel(x, y, qRgba(argb[1], argb[2], argb[3], argb[0]));
    }
  }
  return image;
}

}  // namespace quavir_agent::desktop
