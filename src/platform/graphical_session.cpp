#include "platform/graphical_session.hpp"

#include <cstdlib>

#include <dlfcn.h>

namespace quavir_agent::platform {
namespace {

#if defined(__linux__)
// Whether the X server that DISPLAY names takes connections. Qt ends the process when it cannot
// reach its display (a session whose DISPLAY outlived its server, say), so it is asked first,
// through the same libxcb that Qt's own X support loads.
bool x_display_reachable() {
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) {
    return true;  // nothing to ask with: Qt will tell
  }
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
  auto has_error = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
  bool reachable = true;
  if (connect && has_error && disconnect) {
    void* connection = connect(nullptr, nullptr);
    reachable = has_error(connection) == 0;
    disconnect(connection);
  }
  ::dlclose(xcb);
  return reachable;
}
#endif

}  // namespace

std::optional<std::string> graphical_session_problem() {
#if defined(__linux__)
  // An empty name names no display.
  auto named = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
  };
  const char* x_display = named("DISPLAY");
  const char* wayland_display = named("WAYLAND_DISPLAY");
  if (!std::getenv("QT_QPA_PLATFORM")) {
    if (!x_display && !wayland_display) {
      return "there is no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    }
    if (!wayland_display && !x_display_reachable()) {
      return std::string("the X display ") + x_display + " cannot be reached";
    }
  }
#endif
  return std::nullopt;
}

}  // namespace quavir_agent::platform
