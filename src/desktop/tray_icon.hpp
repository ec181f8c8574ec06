#pragma once

#include <QImage>
#include <QPainter>
#include <string_view>

namespace quavir_agent::desktop {

/// Paints the icon for a status word into a `size` × `size` square at the painter's origin: a
/// filled circle in the word's colour and a white "Q" whose inked box is centred. Needs a
/// QGuiApplication (fonts).
void paint_icon(QPainter& painter, int size, std::string_view status_word);

/// The tray's icon for a status word: a 64 × 64 transparent image painted as above.
QImage make_icon(std::string_view status_word);

}  // namespace quavir_agent::desktop
