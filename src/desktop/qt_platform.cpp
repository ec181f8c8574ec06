/*
 * A chain of early returns that runs before any Qt application exists: a returned string is the
 * reason not to start Qt, and nullopt means go on. The only state it changes is the process
 * environment, which Qt reads while its application is constructed, so a later call would have no
 * effect.
 */
#include "desktop/qt_platform.hpp"

#include <QDir>
#include <QLibraryInfo>
#include <cstdlib>

#include "platform/posix/graphical_session.hpp"

namespace quavir_agent::desktop {
namespace {

// Qt's Wayland platform plugin is installed (Debian's qt6-wayland).
bool wayland_plugin_installed() {
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                       QStringLiteral("/platforms"));
  // A missing platforms directory gives an empty list, so it counts as not installed.
  return !platforms.entryList({QStringLiteral("libqwayland*")}, QDir::Files).isEmpty();
}

}  // namespace

std::optional<std::string> prepare_qt_platform() {
  if (auto problem = platform::graphical_session_problem()) {
    return problem;
  }
#if defined(__linux__)
  if (std::getenv("QT_QPA_PLATFORM")) {
    return std::nullopt;
  }
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  // Set but empty counts as unset.
  if (!wayland_display || !*wayland_display) {
    return std::nullopt;  // X alone
  }
  const auto session = platform::graphical_session();
  if (session.wayland && wayland_plugin_installed()) {
    return std::nullopt;
  }
  if (session.x11) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);  // a Wayland that Qt cannot use: X instead
    return std::nullopt;
  }
  return std::string(
      "this Wayland session needs Qt's Wayland support, which is not installed (the qt6-wayland "
      "package)");
#endif
  return std::nullopt;
}

}  // namespace quavir_agent::desktop
