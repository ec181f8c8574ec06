#include "x_session.hpp"

#include <stdexcept>

#include <unistd.h>

namespace quavir_agent::testing {
namespace fs = std::filesystem;

XSession::XSession(bool tray_host) {
  // A display nobody uses: neither its socket nor its lock exists.
  int number = 100 + ::getpid() % 400;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
    ++number;
  }
  display_ = ":" + std::to_string(number);
  ChildProcess::Options options;
  options.environment = {"QUAVIR_TEST_PID=" + std::to_string(::getpid())};
  session_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/sh", QUAVIR_TEST_SUPPORT "/desktop_session.sh", display_,
                               tray_host ? "trayer" : "no-tray"},
      options);
  if (session_->line() != "READY") {
    throw std::runtime_error(session_->line());
  }
}

bool XSession::screenshot(const fs::path& file) const {
  ChildProcess::Options options;
  options.wait_for_line = false;
  ChildProcess import({"import", "-display", display_, "-window", "root", file.string()}, options);
  return import.stop(0, 30.0) == 0 && fs::exists(file);
}

}  // namespace quavir_agent::testing
