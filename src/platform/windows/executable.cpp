/*
 * Asks Windows for the path of the running program, doubling the buffer until the path fits, and
 * resolves it to its canonical form where that succeeds.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/executable.hpp"

#include <string>
#include <system_error>

#include <windows.h>

namespace quavir_agent::platform {

std::filesystem::path running_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return {};
    }
    // A count equal to the buffer's size means the path was cut short.
    if (n < buffer.size()) {
      buffer.resize(n);
      std::error_code error;
      auto real = std::filesystem::canonical(buffer, error);
      return error ? std::filesystem::path(buffer) : real;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quavir_agent::platform
