#pragma once

#include <memory>
#include <string>

#include "platform/desktop_module.hpp"

namespace quavir_agent::desktop {

/// The tray icon on Qt's QSystemTrayIcon, made on the main thread; null (with the reason) when
/// there is no graphical session Qt can use. Without a tray host yet, the icon waits for one.
std::unique_ptr<Tray> make_qt_tray(const std::string& dashboard_url, ModuleLog log,
                                   std::string& why_not);

}  // namespace quavir_agent::desktop
