#pragma once

#include <memory>
#include <string>

#include "platform/desktop_module.hpp"

namespace quavir_agent::desktop {

/// The tray icon on Qt's QSystemTrayIcon, made on the main thread; null (with the reason) when
/// there is no graphical session or no system tray.
std::unique_ptr<Tray> make_qt_tray(const std::string& dashboard_url, std::string& why_not);

}  // namespace quavir_agent::desktop
