#pragma once

#include <QImage>
#include <string_view>

namespace quavir_agent::desktop {

/// The tray's icon for a status word: a 64 × 64 image, transparent, with a filled circle in the
/// word's colour and a white "Q" whose inked box is centred. Needs a QGuiApplication (fonts).
QImage make_icon(std::string_view status_word);

}  // namespace quavir_agent::desktop
