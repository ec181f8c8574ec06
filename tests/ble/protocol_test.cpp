/*
 * Pins down how payload settings become the bytes sent to the display, and how hex is written and
 * parsed. Bad hex is an exception from encode_payload but an empty optional from from_hex.
 */
#include "ble/protocol.hpp"

#include <gtest/gtest.h>

namespace quavir_agent::ble {
namespace {

TEST(EncodePayload, TextAndHex) {
  const std::tuple<const char*, const char*, Bytes> cases[] = {
      {"BUSY", "text", {0x42, 0x55, 0x53, 0x59}},
      {"é", "text", {0xC3, 0xA9}},
      {"", "text", {}},
      {"01 00", "hex", {0x01, 0x00}},
      {"0100", "hex", {0x01, 0x00}},
      {"aBcD", "hex", {0xAB, 0xCD}},
      {"0 1", "hex", {0x01}},  // spaces go first, wherever they are
      {"01\t02\n03", "hex", {0x01, 0x02, 0x03}},
      {"", "hex", {}},
      {"01", "utf-8", {0x30, 0x31}},  // any other encoding is text
  };
  for (const auto& [raw, encoding, bytes] : cases) {
    EXPECT_EQ(encode_payload(raw, encoding), bytes) << raw << " " << encoding;
  }
}

TEST(EncodePayload, BadHexIsAValueError) {
  // Odd digit counts, non-hex characters, a tab splitting a pair and a dash as separator are all
  // refused.
  for (const char* raw : {"0", "012", "0g", "zz", "0\t1", "01-02"}) {
    EXPECT_THROW(encode_payload(raw, "hex"), std::invalid_argument) << raw;
  }
}

TEST(PayloadForState, FollowsTheSettings) {
  config::BleSettings defaults;
  EXPECT_EQ(payload_for_state(PresenceState::BUSY, defaults), to_bytes("BUSY"));
  EXPECT_EQ(payload_for_state(PresenceState::FREE, defaults), to_bytes("FREE"));
  config::BleSettings hex;
  hex.payload_encoding = "hex";
  hex.busy_payload = "01";
  hex.free_payload = "00";
  EXPECT_EQ(payload_for_state(PresenceState::BUSY, hex), Bytes{0x01});
  EXPECT_EQ(payload_for_state(PresenceState::FREE, hex), Bytes{0x00});
}

TEST(Hex, BothWays) {
  // Output is lower case without separators; input may mix cases.
  EXPECT_EQ(to_hex(to_bytes("BUSY")), "42555359");
  EXPECT_EQ(to_hex({0x00, 0xff, 0x0a}), "00ff0a");
  EXPECT_EQ(from_hex("00FF0a"), (Bytes{0x00, 0xff, 0x0a}));
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("zz"), std::nullopt);
}

}  // namespace
}  // namespace quavir_agent::ble
