#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop_module.hpp"

namespace quavir_agent::platform {

/// What opening the desktop module gave: the module, or why there is none.
struct DesktopModuleLoad {
  desktop::DesktopModule* module = nullptr;
  std::string why_not;
};

/// Opens the desktop module at `path` (by default the module file next to the running
/// executable) and checks its interface version. A module stays loaded for the rest of the
/// process; opening the same file again gives the same module.
DesktopModuleLoad open_desktop_module(const std::optional<std::filesystem::path>& path = {});

/// The tray icon through the desktop module, made on the calling (main) thread; null, with the
/// reason in `why_not`, when the module cannot be opened or the desktop has no system tray.
std::unique_ptr<desktop::Tray> open_tray(const std::string& dashboard_url, desktop::ModuleLog log,
                                         std::string& why_not);

/// The folder of the running executable.
std::filesystem::path executable_folder();

/// Where the desktop module is: beside the executable (a build tree, a copied tree), else in the
/// package's own library folder relative to the executable's real location (an installed tree).
std::filesystem::path desktop_module_path();

}  // namespace quavir_agent::platform
