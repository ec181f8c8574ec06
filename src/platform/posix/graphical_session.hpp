#pragma once

#include <optional>
#include <string>

namespace quavir_agent::platform {

/// The displays this session names (DISPLAY, WAYLAND_DISPLAY) that take connections now.
struct GraphicalSession {
  bool x11 = false;
  bool wayland = false;
};
GraphicalSession graphical_session();

/// Why Qt could not open windows here (no graphical session, or an X display that cannot be
/// reached — Qt would end the process); nothing when it can.
std::optional<std::string> graphical_session_problem();

}  // namespace quavir_agent::platform
