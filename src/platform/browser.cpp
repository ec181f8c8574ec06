/*
 * Hands a link to the desktop's opener as a detached process; when the opener is missing or cannot
 * be started, a warning gives the user the link.
 */
#include "platform/browser.hpp"

#include "log/logging.hpp"
#include "platform/process_runner.hpp"

namespace quavir_agent::platform {

void open_in_browser(const std::string& url) {
#if defined(__APPLE__)
  constexpr const char* OPENER = "/usr/bin/open";
#else
  constexpr const char* OPENER = "xdg-open";
#endif
  std::string failure;
  if (const auto program = find_on_search_path(OPENER)) {
    try {
      launch_detached(*program, {OPENER, url});
      // Only the start is known to have succeeded, not the opening of a page.
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  } else {
    failure = fmt::format("{} was not found", OPENER);
  }
  log::get_logger("app")->warn("Could not open a web browser ({}); open {} yourself", failure, url);
}

}  // namespace quavir_agent::platform
