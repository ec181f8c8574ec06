#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/browser.hpp"

#include <shellapi.h>
#include <windows.h>

#include "log/logging.hpp"
#include "platform/windows/text.hpp"

namespace quavir_agent::platform {

async::Awaitable<BrowserOpening> open_in_browser(std::string url) {
  std::string failure;
  // Only web links are handed to the shell: anything else would be opened, or run, as a file.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    failure = "not a web link";
  } else {
    const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
        nullptr, L"open", win32::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) {
      co_return BrowserOpening{true, std::nullopt};
    }
    failure = fmt::format("the shell refused it with code {}", static_cast<long long>(result));
  }
  log::get_logger("app")->warn("Could not open a web browser ({}); open {} yourself", failure, url);
  co_return BrowserOpening{};
}

}  // namespace quavir_agent::platform
