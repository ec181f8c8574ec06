/*
 * Turns payload text into bytes and bytes into hexadecimal text and back. encode_payload is
 * lenient about whitespace and throws on bad input, while from_hex accepts no separators and
 * answers nullopt; both build on hex_digit.
 */
#include "ble/protocol.hpp"

#include <stdexcept>

#include "util/hex.hpp"

namespace quavir_agent::ble {
namespace {

// Gives 0 to 15, or -1 for any other character; callers test for a negative result before
// combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string_view to_string(PresenceState state) noexcept {
  return state == PresenceState::BUSY ? "busy" : "free";
}

Bytes encode_payload(std::string_view raw_value, std::string_view encoding) {
  if (encoding != "hex") {
    return to_bytes(raw_value);
  }
  // Spaces go before pairing, so "4 1" still gives the byte 0x41, whereas a tab inside a pair
  // makes the input invalid.
  std::string digits;
  for (char c : raw_value) {
    if (c != ' ') {
      digits += c;
    }
  }
  Bytes bytes;
  for (std::size_t i = 0; i < digits.size();) {
    if (ascii_whitespace(digits[i])) {
      ++i;  // between two pairs
      continue;
    }
    const int high = hex_digit(digits[i]);
    // A missing second digit counts as -1, so an odd count fails the same check as a bad
    // character.
    const int low = i + 1 < digits.size() ? hex_digit(digits[i + 1]) : -1;
    if (high < 0 || low < 0) {
      throw std::invalid_argument("invalid hex payload: expected pairs of hexadecimal digits");
    }
    // For "2a" this is 2 * 16 + 10 = 42.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return bytes;
}

// With "hex" settings, a malformed payload lets encode_payload's std::invalid_argument through to
// the caller.
Bytes payload_for_state(PresenceState state, const config::BleSettings& settings) {
  const auto& raw = state == PresenceState::BUSY ? settings.busy_payload : settings.free_payload;
  return encode_payload(raw, settings.payload_encoding);
}

std::string to_hex(const Bytes& bytes) {
  return util::to_hex(bytes);
}

std::optional<Bytes> from_hex(std::string_view hex) {
  // An even length keeps hex[i + 1] in range below; empty text passes and gives empty bytes, not
  // nullopt.
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace quavir_agent::ble
