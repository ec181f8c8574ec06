#pragma once

#include <optional>
#include <string>

namespace quavir_agent::desktop {

/// Chooses Qt's platform before its application is made, or says why there is none (Qt would end
/// the process instead): no graphical session, or a Wayland session without Qt's Wayland
/// support and no X display to fall back to. A Wayland session that Qt cannot use, beside a
/// reachable X display, is left for X (QT_QPA_PLATFORM=xcb). A QT_QPA_PLATFORM of the user's own
/// is left as it is.
std::optional<std::string> prepare_qt_platform();

}  // namespace quavir_agent::desktop
