#include "platform/posix/graphical_session.hpp"

#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// The display an environment variable names; an empty name names none.
const char* named(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value ? value : nullptr;
}

// Whether the Wayland compositor that WAYLAND_DISPLAY names takes connections on its socket (a
// name, under XDG_RUNTIME_DIR, or an absolute path).
bool wayland_reachable(const char* name) {
  std::string path = name;
  if (!path.starts_with('/')) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
      return false;
    }
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const bool reachable =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return reachable;
}
#endif

}  // namespace

GraphicalSession graphical_session() {
  GraphicalSession session;
#if defined(__linux__)
  const char* x_display = named("DISPLAY");
  const char* wayland_display = named("WAYLAND_DISPLAY");
  session.x11 = x_display && x_display_reachable();
  session.wayland = wayland_display && wayland_reachable(wayland_display);
#endif
  return session;
}

std::optional<std::string> graphical_session_problem() {
#if defined(__linux__)
  const char* x_display = named("DISPLAY");
  const char* wayland_display = named("WAYLAND_DISPLAY");
  if (!std::getenv("QT_QPA_PLATFORM")) {
    if (!x_display && !wayland_display) {
      return "there is no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    }
    const auto session = graphical_session();
    if (!session.x11 && !session.wayland) {
      return wayland_display
                 ? std::string("the Wayland display ") + wayland_display + " cannot be reached" +
                       (x_display ? std::string(", nor the X display ") + x_display : "")
                 : std::string("the X display ") + x_display + " cannot be reached";
    }
  }
#endif
  return std::nullopt;
}

}  // namespace quavir_agent::platform
