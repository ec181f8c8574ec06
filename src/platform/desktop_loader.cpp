/*
 * Finds the desktop module's library, opens it at run time and gets a tray icon from it.
 * open_tray() goes through open_desktop_module(), which asks desktop_module_path() for the file
 * unless a caller names one, then trades the interface version for a module pointer. A failed load
 * comes back as a null pointer with its reason in text.
 */
#include "platform/desktop_loader.hpp"

#include <system_error>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "platform/executable.hpp"
#if defined(_WIN32)
// After Asio, which brings Winsock's headers before the rest of Windows'.
#include <windows.h>
#else
#include "platform/posix/graphical_session.hpp"
#endif

namespace quavir_agent::platform {

std::filesystem::path executable_folder() {
  const auto self = running_executable();
  return self.empty() ? std::filesystem::current_path() : self.parent_path();
}

std::filesystem::path desktop_module_path() {
  const auto folder = executable_folder();
  const auto beside = folder / desktop::MODULE_FILE;
  // With an error code exists() does not throw: a folder that cannot be read counts as lacking the
  // file.
  std::error_code error;
  if (std::filesystem::exists(beside, error)) {
    return beside;
  }
#if defined(QUAVIR_MODULE_FROM_BIN)
  // An installed tree: bin/ and the package's own library folder.
  const auto installed =
      (folder / QUAVIR_MODULE_FROM_BIN / desktop::MODULE_FILE).lexically_normal();
  if (std::filesystem::exists(installed, error)) {
    return installed;
  }
#endif
  // Found nowhere: the path beside the executable still goes back, so that the failed open names
  // it.
  return beside;
}

DesktopModuleLoad open_desktop_module(const std::optional<std::filesystem::path>& path) {
  const auto file = path ? *path : desktop_module_path();
  // Never closed: Qt does not support being unloaded.
#if defined(_WIN32)
  HMODULE handle = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!handle) {
    // Read first, since building the message could overwrite the thread's last error.
    const auto error = static_cast<int>(::GetLastError());
    return {nullptr, "cannot open " + file.string() + ": " + std::system_category().message(error)};
  }
  auto entry = reinterpret_cast<desktop::ModuleEntry>(
      reinterpret_cast<void*>(::GetProcAddress(handle, desktop::MODULE_ENTRY)));
#else
  // RTLD_NOW makes an unresolved function fail here, with a reason, rather than at its first call.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror() may give null, which a std::string must not be built from.
    const char* error = ::dlerror();
    return {nullptr, error ? error : "cannot open " + file.string()};
  }
  auto entry = reinterpret_cast<desktop::ModuleEntry>(::dlsym(handle, desktop::MODULE_ENTRY));
#endif
  if (!entry) {
    return {nullptr, file.string() + " is not a desktop module of this program"};
  }
  auto* module = entry(desktop::MODULE_INTERFACE_VERSION);
  if (!module) {
    return {nullptr, file.string() + " was built for another version of this program"};
  }
  return {module, {}};
}

std::unique_ptr<desktop::Tray> open_tray(const std::string& dashboard_url, desktop::ModuleLog log,
                                         std::string& why_not) {
#if !defined(_WIN32)
  // Without a graphical session Qt is never loaded.
  if (auto problem = graphical_session_problem()) {
    why_not = std::move(*problem);
    return nullptr;
  }
#endif
  const auto load = open_desktop_module();
  if (!load.module) {
    why_not = "the desktop module could not be loaded: " + load.why_not;
    return nullptr;
  }
  // From here the module itself fills `why_not` when it returns null.
  return load.module->make_tray(dashboard_url, std::move(log), why_not);
}

}  // namespace quavir_agent::platform
