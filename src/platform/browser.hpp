#pragma once

#include <string>

#include "async/asio.hpp"
#include "async/clock.hpp"

namespace quavir_agent::platform {

/// How long the desktop's opener is watched before a browser is taken to have opened.
inline constexpr async::Seconds BROWSER_WATCH_S{2.0};

/// Opens `url` in the user's web browser with the desktop's opener (`open` on macOS, `xdg-open`
/// elsewhere; the shell on Windows). True once the opener has succeeded, or is still running
/// BROWSER_WATCH_S after its start (it may wait for the browser it started). False, with a
/// WARNING that names the link so that the user can open it by hand, when there is no graphical
/// session, no opener, it cannot be started or it fails.
async::Awaitable<bool> open_in_browser(std::string url);

}  // namespace quavir_agent::platform
