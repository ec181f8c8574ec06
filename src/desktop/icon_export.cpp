// Writes the application's icon (the status icon's drawing in the FREE colour) for installation:
//   quavir-icon-export <folder>
// gives <folder>/quavir-agent-64.png, quavir-agent-128.png and quavir-agent.svg.

#include <QGuiApplication>
#include <QSvgGenerator>
#include <cstdio>

#include "desktop/tray_icon.hpp"

namespace {

bool write_png(const QString& file, int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  quavir_agent::desktop::paint_icon(painter, size, quavir_agent::desktop::TrayWord::free);
  painter.end();
  return image.save(file, "PNG");
}

bool write_svg(const QString& file, int size) {
  QSvgGenerator svg;
  svg.setFileName(file);
  svg.setSize(QSize(size, size));
  svg.setViewBox(QRect(0, 0, size, size));
  svg.setTitle(QStringLiteral("QUAVIR Agent"));
  QPainter painter;
  if (!painter.begin(&svg)) {
    return false;
  }
  quavir_agent::desktop::paint_icon(painter, size, quavir_agent::desktop::TrayWord::free);
  return painter.end();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quavir-icon-export <folder>\n");
    return 2;
  }
  // No display is needed: the drawing only uses fonts.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const bool written = write_png(folder + "/quavir-agent-64.png", 64) &&
                       write_png(folder + "/quavir-agent-128.png", 128) &&
                       write_svg(folder + "/quavir-agent.svg", 64);
  if (!written) {
    std::fprintf(stderr, "quavir-icon-export: cannot write the icons to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
