#include "platform/browser.hpp"

#include "log/logging.hpp"
#include "platform/process_runner.hpp"

namespace quavir_agent::platform {

bool open_in_browser(const std::string& url) {
#if defined(__APPLE__)
  constexpr const char* OPENER = "/usr/bin/open";
#else
  constexpr const char* OPENER = "xdg-open";
#endif
  std::string failure;
  if (const auto program = find_on_search_path(OPENER)) {
    try {
      launch_detached(*program, {OPENER, url});
      return true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  } else {
    failure = fmt::format("{} was not found", OPENER);
  }
  log::get_logger("app")->warn("Could not open a web browser ({}); open {} yourself", failure, url);
  return false;
}

}  // namespace quavir_agent::platform
