#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quavir_agent::util {

/// Decodes the UTF-8 sequence that starts at `text[i]` into `code_point` and returns its length;
/// returns 0 when the bytes there are not a valid, shortest-form sequence of a scalar value.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code_point) noexcept;

/// The offset of the first byte that is not part of valid UTF-8, or npos when all of it is.
std::size_t find_invalid_utf8(std::string_view text) noexcept;

/// The bytes as UTF-8 text, each invalid sequence (the longest start of a sequence that cannot be
/// completed, or a single stray byte) replaced by one U+FFFD, as Unicode recommends.
std::string decode_utf8_lossy(std::string_view bytes);

/// Appends "\\", `kind` and `code` in `digits` lower-case hexadecimal digits ("\\x1b", "\\u009b").
void append_escape(std::string& out, char kind, std::uint32_t code, int digits);

/// Appends the escape of an ASCII control character (\\n, \\r, \\t, else \\xNN, DEL included) and
/// says true; says false, appending nothing, for any other code point.
bool append_control_escape(std::string& out, std::uint32_t code_point);

/// The text as a terminal may show it: the C0 and C1 control characters, DEL, the line and
/// paragraph separators, the direction marks and overrides (U+061C, U+200E/F, U+202A–E,
/// U+2066–9) and invalid bytes written as escapes (\n, \r, \t, \xNN, \u0085, \u202e), so that
/// no text can move the cursor, clear the screen, retitle the window, forge a line or read
/// backwards; everything else as it is.
std::string printable(std::string_view text);

}  // namespace quavir_agent::util
