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
  return value && *value;
}
#endif

}  // namespace

async::Awaitable<bool> open_in_browser(std::string url) {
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
      auto launch = launch_watched(std::move(*program), std::move(argv), BROWSER_WATCH_S);
      std::optional<std::optional<std::string>> why_not;
      if (const auto thrown = co_await async::attempt(std::move(launch), why_not)) {
        if (async::is_cancellation(thrown)) {
          std::rethrow_exception(thrown);
        }
        failure = log::failure_message(thrown);
      } else if (!*why_not) {
        co_return true;
      } else {
        failure = std::move(**why_not);
      }
    } else {
      failure = fmt::format("{} was not found", OPENER);
    }
  }
  log::get_logger("app")->warn("Could not open a web browser ({}); open {} yourself", failure, url);
  co_return false;
}

}  // namespace quavir_agent::platform
