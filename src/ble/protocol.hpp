#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace quavir_agent::ble {

/// A payload as written to the display: opaque bytes, in practice UTF-8 text.
using Bytes = std::vector<std::uint8_t>;

/// The display's GATT profile.
inline constexpr std::string_view QUAVIR_SERVICE_UUID = "a1b2c3d4-e5f6-7890-abcd-ef1234567891";
inline constexpr std::string_view QUAVIR_CHAR_UUID = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";
/// The standard Battery Level characteristic (0x2A19): first byte, charge in percent.
inline constexpr std::string_view BATTERY_LEVEL_UUID = "00002a19-0000-1000-8000-00805f9b34fb";

enum class PresenceState { FREE, BUSY };

/// "free" or "busy".
std::string_view to_string(PresenceState state) noexcept;

/// The bytes of `raw_value`: for "hex", pairs of hexadecimal digits (spaces removed, other ASCII
/// whitespace between pairs skipped; an odd count or any other character throws
/// std::invalid_argument); for any other encoding, its UTF-8 bytes.
Bytes encode_payload(std::string_view raw_value, std::string_view encoding);

/// The settings' busy payload for BUSY, else the free payload, encoded as the settings say.
Bytes payload_for_state(PresenceState state, const config::BleSettings& settings);

/// Lowercase hexadecimal, two digits per byte, no separators: how events carry a payload.
std::string to_hex(const Bytes& bytes);

/// The bytes of lowercase or uppercase hexadecimal text without separators; nullopt when it is
/// not such text.
std::optional<Bytes> from_hex(std::string_view hex);

/// The bytes of a text.
Bytes to_bytes(std::string_view text);

}  // namespace quavir_agent::ble
