#include "events/models.hpp"

#include <gtest/gtest.h>

namespace quavir_agent::events {
namespace {

TEST(PayloadText, ExampleOfADetectionEvent) {
  Payload payload{{"source", "macos:poll"},
                  {"camera_in_use", false},
                  {"microphone_in_use", true},
                  {"active_resources", std::vector<std::string>{"microphone"}}};
  EXPECT_EQ(format_payload(payload),
            "{'source': 'macos:poll', 'camera_in_use': False, 'microphone_in_use': True, "
            "'active_resources': ['microphone']}");
}

TEST(PayloadText, EmptyPayloadAndEmptyList) {
  EXPECT_EQ(format_payload({}), "{}");
  EXPECT_EQ(format_payload({{"active_resources", std::vector<std::string>{}}}),
            "{'active_resources': []}");
}

TEST(PayloadText, KeysKeepThePublishersOrder) {
  Payload payload;
  payload.add("z", 1.0).add("a", "x").add("m", true);
  EXPECT_EQ(format_payload(payload), "{'z': 1.0, 'a': 'x', 'm': True}");
}

TEST(PayloadText, Texts) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\nbreak\ttab\rcr", "'line\\nbreak\\ttab\\rcr'"},
      {std::string("nul\0end", 7), "'nul\\x00end'"},
      {"bell\x07 del\x7f", "'bell\\x07 del\\x7f'"},
      {"QUAVIR · BUSY…", "'QUAVIR · BUSY…'"},
      {"\xc2\x85next line", "'\\x85next line'"},
      {"zero\xe2\x80\x8bwidth", "'zero\\u200bwidth'"},
      {"bad\xffutf8", "'bad\\xffutf8'"},
      {"emoji 😀", "'emoji 😀'"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(format_text(text), expected) << text;
  }
}

TEST(PayloadText, RealNumbersInTheirShortestForm) {
  EXPECT_EQ(format_payload({{"a", 1.0}, {"b", 1e-05}, {"c", 1e16}, {"d", -0.0}}),
            "{'a': 1.0, 'b': 1e-05, 'c': 1e+16, 'd': -0.0}");
}

TEST(PayloadText, ListsOfTexts) {
  EXPECT_EQ(format_value(std::vector<std::string>{"camera", "microphone"}),
            "['camera', 'microphone']");
  EXPECT_EQ(format_value(std::vector<std::string>{"it's"}), "[\"it's\"]");
}

TEST(Payload, LookUpByKey) {
  Payload payload{{"address", "AA:BB"}, {"ble_configured", true}};
  ASSERT_NE(payload.text("address"), nullptr);
  EXPECT_EQ(*payload.text("address"), "AA:BB");
  EXPECT_EQ(payload.text("ble_configured"), nullptr);  // not a text
  EXPECT_EQ(payload.text("missing"), nullptr);
  EXPECT_NE(payload.find("ble_configured"), nullptr);
}

TEST(EventTopic, EveryTopicHasItsText) {
  const std::pair<EventTopic, const char*> cases[] = {
      {EventTopic::APP_STARTED, "app.started"},
      {EventTopic::APP_STOPPING, "app.stopping"},
      {EventTopic::SIMULATION_STARTED, "simulation.started"},
      {EventTopic::SIMULATION_COMPLETED, "simulation.completed"},
      {EventTopic::DETECTION_UPDATED, "detection.updated"},
      {EventTopic::OCCUPANCY_CHANGED, "occupancy.changed"},
      {EventTopic::BLE_CONNECTING, "ble.connecting"},
      {EventTopic::BLE_CONNECTED, "ble.connected"},
      {EventTopic::BLE_DISCONNECTED, "ble.disconnected"},
      {EventTopic::BLE_PAYLOAD_SENT, "ble.payload_sent"},
      {EventTopic::BLE_ERROR, "ble.error"},
  };
  for (const auto& [topic, text] : cases) {
    EXPECT_EQ(to_string(topic), text);
    EXPECT_EQ(parse_event_topic(text), topic);
  }
  EXPECT_EQ(parse_event_topic("*"), std::nullopt);
  EXPECT_EQ(WILDCARD_TOPIC, "*");
}

}  // namespace
}  // namespace quavir_agent::events
