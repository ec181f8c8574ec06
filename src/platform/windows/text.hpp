#pragma once

// UTF-8 and the UTF-16 of the Windows API, for the Windows-only sources.

#include <optional>
#include <string>
#include <string_view>

namespace quavir_agent::platform::win32 {

/// UTF-8 to UTF-16; throws std::system_error on bytes that are not UTF-8.
std::wstring widen(std::string_view text);

/// UTF-16 to UTF-8; none when the text holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view text);

}  // namespace quavir_agent::platform::win32
