#pragma once

#include <optional>
#include <string>

namespace quavir_agent::platform {

/// Why Qt could not open windows here (no graphical session, or an X display that cannot be
/// reached — Qt would end the process); nothing when it can.
std::optional<std::string> graphical_session_problem();

}  // namespace quavir_agent::platform
