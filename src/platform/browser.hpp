#pragma once

#include <optional>
#include <string>

#include "async/asio.hpp"
#include "async/clock.hpp"

namespace quavir_agent::platform {

/// How long the desktop's opener is watched before a browser is taken to have opened.
inline constexpr async::Seconds BROWSER_WATCH_S{2.0};
/// How long an opener still running then goes on being watched: one that fails behind an error
/// dialog of its own fails when the person closes it.
inline constexpr async::Seconds BROWSER_LATE_WATCH_S{600.0};

/// What became of opening a page.
struct BrowserOpening {
  /// The opener succeeded, or is still running BROWSER_WATCH_S after its start (it may wait for
  /// the browser it started).
  bool opened = false;
  /// While it still runs: the rest of its watch, which logs a WARNING naming the link when it
  /// fails after all. Whoever opened the page owns it: dropped or cancelled, the watch ends.
  std::optional<async::Awaitable<void>> later;
};

/// Opens `url` in the user's web browser with the desktop's opener (`open` on macOS, `xdg-open`
/// elsewhere; the shell on Windows). Not opened, with a WARNING that names the link so that the
/// user can open it by hand, when there is no graphical session, no opener, it cannot be started
/// or it fails within its first look.
async::Awaitable<BrowserOpening> open_in_browser(std::string url);

}  // namespace quavir_agent::platform
