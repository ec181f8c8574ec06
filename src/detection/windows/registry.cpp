/*
 * Implements the detector's registry interface with Win32 calls, converting names between UTF-8
 * and UTF-16 at the boundary. Opened handles travel as integers, with 0 standing for the current
 * user's root, and the caller must close each key it opens. Failures come back as an empty result,
 * except in subkey_count(), which throws. The macros have to be defined before windows.h is
 * included; NOMINMAX keeps its min and max macros away from the standard library's names.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "detection/windows/registry.hpp"

#include <windows.h>

#include "platform/windows/text.hpp"

namespace quavir_agent::detection::windows {
namespace {

HKEY handle(Win32Registry::Key key) {
  return key == Win32Registry::CURRENT_USER ? HKEY_CURRENT_USER : reinterpret_cast<HKEY>(key);
}

// The longest key name the registry allows, and its NUL.
constexpr DWORD MAX_KEY_NAME = 256;

}  // namespace

std::optional<Win32Registry::Key> Win32Registry::open(Key parent, std::string_view path) {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(handle(parent), platform::win32::widen(path).c_str(), 0, KEY_READ, &opened) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return reinterpret_cast<Key>(opened);
}

std::uint32_t Win32Registry::subkey_count(Key key) {
  DWORD count = 0;
  const LONG status = ::RegQueryInfoKeyW(handle(key), nullptr, nullptr, nullptr, &count, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) {
    // Returning 0 instead would make an unreadable key look like one without applications.
    throw std::system_error(static_cast<int>(status), std::system_category(),
                            "cannot count the subkeys of a consent-store key");
  }
  return count;
}

std::optional<std::string> Win32Registry::subkey_name(Key key, std::uint32_t index) {
  wchar_t name[MAX_KEY_NAME];
  // Goes in as the buffer's size in characters, NUL included, and comes back as the name's length
  // without the NUL, which is what the view below needs.
  DWORD length = MAX_KEY_NAME;
  if (::RegEnumKeyExW(handle(key), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return platform::win32::narrow(std::wstring_view(name, length));
}

std::optional<std::uint64_t> Win32Registry::read_qword(Key key, std::string_view name) {
  DWORD type = 0;
  std::uint64_t value = 0;
  // Goes in as the room in bytes and comes back as the bytes written. A 32-bit value would fit in
  // that room, so success alone does not prove that all eight bytes were filled.
  DWORD size = sizeof value;
  // A value of another type (not what the system writes) counts as missing.
  if (::RegQueryValueExW(handle(key), platform::win32::widen(name).c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_QWORD || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

void Win32Registry::close(Key key) noexcept {
  // The predefined root was not opened here, so it is left alone.
  if (key != CURRENT_USER) {
    ::RegCloseKey(reinterpret_cast<HKEY>(key));
  }
}

}  // namespace quavir_agent::detection::windows
