/*
 * Converts between UTF-8 and UTF-16 by calling the Windows converter twice: once without a buffer
 * to learn the length, then again to fill a string of exactly that size. Malformed input already
 * fails the first call.
 */
#include "platform/windows/text.hpp"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <system_error>

#include <windows.h>

namespace quavir_agent::platform::win32 {

std::wstring widen(std::string_view text) {
  // The converter treats a length of zero as an error, so empty text is answered here.
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "not UTF-8 text");
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n);
  return wide;
}

std::optional<std::string> narrow(std::wstring_view text) {
  if (text.empty()) {
    // An empty string, since nullopt is kept for malformed text.
    return std::string();
  }
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) {
    return std::nullopt;
  }
  std::string narrow(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, narrow.data(), n, nullptr,
                        nullptr);
  return narrow;
}

}  // namespace quavir_agent::platform::win32
