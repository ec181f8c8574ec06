/*
 * Starts the desktop's opener program on a URL and tells the caller whether that worked. Each step
 * before or during the launch leaves its reason in one string, and a non-empty one ends in a
 * single warning that gives the URL. A failure after the start travels separately, as a coroutine
 * handed back in the result.
 */
#include "platform/browser.hpp"

#include <cstdlib>

#include "async/timing.hpp"
#include "log/logging.hpp"
#include "platform/process_runner.hpp"

namespace quavir_agent::platform {
namespace {

#if !defined(__APPLE__)
bool names_a_display(const char* variable) {
  const char* value = std::getenv(variable);
  // A variable that is set but empty counts as no display.
  return value && *value;
}
#endif

// Both parameters are taken by value because this runs after open_in_browser has returned and its
// locals are gone.
async::Awaitable<void> watch_late(async::Awaitable<std::optional<std::string>> later,
                                  std::string url) {
  if (const auto failure = co_await std::move(later)) {
    log::get_logger("app")->warn(
        "The web browser's opener failed after it had started ({}); if no page opened, open {} "
        "yourself",
        *failure, url);
  }
}

}  // namespace

async::Awaitable<BrowserOpening> open_in_browser(std::string url) {
#if defined(__APPLE__)
  constexpr const char* OPENER = "/usr/bin/open";
#else
  constexpr const char* OPENER = "xdg-open";
#endif
  std::string failure;
#if !defined(__APPLE__)
  // Without a display the opener would try a text browser, with nobody at its terminal.
  if (!names_a_display("DISPLAY") && !names_a_display("WAYLAND_DISPLAY")) {
    failure = "there is no graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
#endif
  if (failure.empty()) {
    if (auto program = find_on_search_path(OPENER)) {
      std::vector<std::string> argv{OPENER, url};
      auto launch = launch_watched(std::move(*program), std::move(argv), BROWSER_WATCH_S,
                                   BROWSER_LATE_WATCH_S);
      std::optional<WatchedLaunch> watched;
      // An exception leaves watched unset, so it is dereferenced only in the branches below.
      if (const auto thrown = co_await async::attempt(std::move(launch), watched)) {
        failure = log::failure_message(thrown);
      } else if (!watched->failure) {
        BrowserOpening opening{true, std::nullopt};
        if (watched->later) {
          // The coroutine is lazy: a late failure is logged only if the caller awaits or spawns
          // it.
          opening.later = watch_late(std::move(*watched->later), url);
        }
        co_return opening;
      } else {
        failure = std::move(*watched->failure);
      }
    } else {
      failure = fmt::format("{} was not found", OPENER);
    }
  }
  log::get_logger("app")->warn("Could not open a web browser ({}); open {} yourself", failure, url);
  co_return BrowserOpening{};
}

}  // namespace quavir_agent::platform
