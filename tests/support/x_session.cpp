/*
 * Runs shell scripts as child processes and takes the line each reports as its verdict: the
 * expected READY form lets the constructor finish, any other line becomes the exception's text.
 * The display name cut from that line is what screenshot() hands to import.
 */
#include "x_session.hpp"

#include <stdexcept>

#include <unistd.h>

namespace quavir_agent::testing {
namespace fs = std::filesystem;

XSession::XSession(bool tray_host) {
  ChildProcess::Options options;
  options.environment = {"QUAVIR_TEST_PID=" + std::to_string(::getpid())};
  // Far from the displays of a real desktop, and seldom where another test begins.
  const auto first = std::to_string(100 + ::getpid() % 400);
  // The first display to try lies between 100 and 499: process 1234 gives 134.
  session_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/sh", QUAVIR_TEST_SUPPORT "/desktop_session.sh", first,
                               tray_host ? "trayer" : "no-tray"},
      options);
  const auto& line = session_->line();
  if (!line.starts_with("READY :")) {
    throw std::runtime_error(line);
  }
  // The colon stays, so "READY :134" leaves ":134".
  display_ = line.substr(std::string("READY ").size());
}

bool XSession::screenshot(const fs::path& file) const {
  ChildProcess::Options options;
  options.wait_for_line = false;
  ChildProcess import({"import", "-display", display_, "-window", "root", file.string()}, options);
  return import.stop(0, 30.0) == 0 && fs::exists(file);
}

XfcePanel::XfcePanel(const std::string& display, const std::string& bus_address) {
  ChildProcess::Options options;
  options.environment = {"QUAVIR_TEST_PID=" + std::to_string(::getpid()), "DISPLAY=" + display,
                         "DBUS_SESSION_BUS_ADDRESS=" + bus_address};
  // home_ is declared before panel_, so the folder exists before the script gets its path and
  // outlives the child's handle.
  panel_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/sh", QUAVIR_TEST_SUPPORT "/xfce_panel.sh",
                               home_.path().string()},
      options);
  if (panel_->line() != "READY") {
    throw std::runtime_error(panel_->line());
  }
}

}  // namespace quavir_agent::testing
