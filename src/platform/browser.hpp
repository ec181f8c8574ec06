#pragma once

#include <string>

namespace quavir_agent::platform {

/// Opens `url` in the user's web browser with the desktop's opener (`open` on macOS, `xdg-open`
/// elsewhere), without waiting for it; true once the opener has started. When there is no
/// opener, or it cannot be started, a WARNING names the link so that the user can open it by
/// hand, and the answer is false.
bool open_in_browser(const std::string& url);

}  // namespace quavir_agent::platform
