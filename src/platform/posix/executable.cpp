/*
 * Asks the system for the running program's own file and answers an empty path when that fails.
 */
#include <cstdint>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "platform/executable.hpp"

namespace quavir_agent::platform {

std::filesystem::path running_executable() {
  std::error_code error;
#if defined(__APPLE__)
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) {
    return {};
  }
  auto self = std::filesystem::canonical(buffer, error);
#else
  // Linux appends " (deleted)" to this target once the file is unlinked.
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
#endif
  return error ? std::filesystem::path() : self;
}

}  // namespace quavir_agent::platform
