/*
 * Decodes UTF-8 strictly, one code point at a time, and builds the rest on that step: finding the
 * first bad byte, replacing bad runs with U+FFFD, and escaping text for display. A decoded length
 * of 0 marks a malformed sequence, and each caller then decides how far to move on.
 */
#include "util/utf8.hpp"

namespace quavir_agent::util {

// `i` must be below the size of `s`. On a return of 0, `cp` may hold a half-built value and must
// not be used.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // The smallest code point that needs this length; C0 80 would decode to 0, below 0x80, and is
  // refused as overlong.
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

std::size_t find_invalid_utf8(std::string_view text) noexcept {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto len = decode_utf8(text, i, cp);
    if (len == 0) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

namespace {

// How many bytes, from `i`, make the longest start of a well-formed sequence (at least one).
std::size_t invalid_run(std::string_view text, std::size_t i) noexcept {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  // These bounds hold for the second byte alone, where overlong forms, surrogates and values above
  // 0x10FFFF show themselves; later bytes take the full range. ED A0 80 stops at A0, giving a run
  // of 1.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  std::size_t run = 1;
  while (run < length && i + run < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i + run]);
    if (byte < low || byte > high) {
      break;
    }
    low = 0x80;
    high = 0xBF;
    ++run;
  }
  return run;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (const auto len = decode_utf8(bytes, i, cp)) {
      text.append(bytes.substr(i, len));
      i += len;
    } else {
      text.append("\xEF\xBF\xBD");
      // A cut-off E2 82 before "A" is skipped as one run and gives one mark; "A" is kept.
      i += invalid_run(bytes, i);
    }
  }
  return text;
}

void append_escape(std::string& out, char kind, std::uint32_t code, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  // Highest digit first: 0x1B with two digits uses shifts 4 and 0 and gives "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += hex[(code >> shift) & 0xF];
  }
}

bool append_control_escape(std::string& out, std::uint32_t cp) {
  if (cp == '\n') {
    out += "\\n";
  } else if (cp == '\r') {
    out += "\\r";
  } else if (cp == '\t') {
    out += "\\t";
  } else if (cp < 0x20 || cp == 0x7F) {
    append_escape(out, 'x', cp, 2);
  } else {
    // Nothing has been appended, so the caller adds the character itself.
    return false;
  }
  return true;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) {
      // Bad bytes are shown one by one, so E2 82 becomes "\xe2\x82".
      append_escape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    // The C1 controls; the line and paragraph separators; the marks that turn the direction of
    // what follows them, so that a line reads other than it is.
    const bool hidden = (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
                        cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if (hidden) {
      // Four digits suffice: the largest hidden code point is 0x2069.
      append_escape(out, 'u', cp, 4);
    } else if (!append_control_escape(out, cp)) {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace quavir_agent::util
