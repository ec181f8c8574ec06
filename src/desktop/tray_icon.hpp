#pragma once

#include <QImage>
#include <QPainter>

#include "platform/desktop_module.hpp"

namespace quavir_agent::desktop {

/// Paints the icon for a word into a `size` × `size` square at the painter's origin: a
/// filled circle in the word's colour and a white "Q" whose inked box is centred. Needs a
/// QGuiApplication (fonts).
void paint_icon(QPainter& painter, int size, TrayWord word);

/// The tray's icon for a word: the 64 × 64 pixels that the tray without Qt shows too.
QImage make_icon(TrayWord word);

}  // namespace quavir_agent::desktop
