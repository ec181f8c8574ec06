#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quavir_agent::util {

/// The bytes as lowercase hexadecimal digits, two per byte, no separators.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace quavir_agent::util
