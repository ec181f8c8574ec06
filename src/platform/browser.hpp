#pragma once

#include <string>

namespace quavir_agent::platform {

/// Opens `url` in the user's web browser with the desktop's opener (`open` on macOS, `xdg-open`
/// elsewhere), without waiting for it. When there is no opener, or it cannot be started, a
/// WARNING names the link so that the user can open it by hand.
void open_in_browser(const std::string& url);

}  // namespace quavir_agent::platform
