/*
 * Pins the exact text that payloads and topics turn into, so that a changed key, order or quoting
 * fails a comparison. Records go through an AgentEvent, whose payload() feeds format_payload and
 * whose topic() is checked against the record; the payload tests after that build their values
 * directly. The last two tests cover lookup by key and the mapping between topics and dotted
 * names. No test leaves state behind for another.
 */
#include "events/models.hpp"

#include <gtest/gtest.h>

namespace quavir_agent::events {
namespace {

// The text form of each record: the fields and their order are what log lines, the viewer and
// people's scripts read.
TEST(EventText, EachRecordShowsItsFieldsInOrder) {
  using domain::OccupancyStatus;
  // Optional fields appear only when they hold something: the macos:poll case has no
  // 'applications', and the BleError without bytes has no 'payload_hex'. Bytes print as two
  // lowercase digits each, so 0x0a gives 0a.
  const std::pair<EventData, const char*> cases[] = {
      {AppStarted{"/home/a/settings.json", true, false},
       "{'config_path': '/home/a/settings.json', 'ble_configured': True, 'simulate': False}"},
      {AppStopping{}, "{}"},
      {SimulationStarted{"bounce", 0.5}, "{'scenario': 'bounce', 'delay_scale': 0.5}"},
      {SimulationCompleted{"bounce"}, "{'scenario': 'bounce'}"},
      {DetectionUpdated{{false, true, "macos:poll"}},
       "{'source': 'macos:poll', 'camera_in_use': False, 'microphone_in_use': True, "
       "'active_resources': ['microphone']}"},
      {DetectionUpdated{{true, true, "linux:pipewire", {}, {"Zoom", "firefox"}}},
       "{'source': 'linux:pipewire', 'camera_in_use': True, 'microphone_in_use': True, "
       "'active_resources': ['camera', 'microphone'], 'applications': ['Zoom', 'firefox']}"},
      {OccupancyChanged{OccupancyStatus::FREE, OccupancyStatus::BUSY, "camera in use"},
       "{'previous_status': 'free', 'current_status': 'busy', 'reason': 'camera in use'}"},
      {BleConnecting{"AA:BB"}, "{'address': 'AA:BB'}"},
      {BleConnected{"AA:BB"}, "{'address': 'AA:BB'}"},
      {BleDisconnected{"AA:BB"}, "{'address': 'AA:BB'}"},
      {BlePayloadSent{"AA:BB", {'B', 'U', 'S', 'Y', 0xff}},
       "{'address': 'AA:BB', 'payload_hex': '42555359ff'}"},
      {BleError{"AA:BB", "timed out", std::nullopt}, "{'address': 'AA:BB', 'error': 'timed out'}"},
      {BleError{"AA:BB", "refused", std::vector<std::uint8_t>{0x0a}},
       "{'address': 'AA:BB', 'error': 'refused', 'payload_hex': '0a'}"},
  };
  for (const auto& [record, text] : cases) {
    const AgentEvent event{record};
    EXPECT_EQ(format_payload(event.payload()), text);
    // A topic's number must equal the index of its record's alternative, so both lists have to
    // change together.
    EXPECT_EQ(static_cast<std::size_t>(event.topic()), record.index());
  }
}

TEST(PayloadText, EmptyPayloadAndEmptyList) {
  EXPECT_EQ(format_payload({}), "{}");
  // An empty list is still a value, so its key stays in the text.
  EXPECT_EQ(format_payload({{"active_resources", std::vector<std::string>{}}}),
            "{'active_resources': []}");
}

TEST(PayloadText, KeysKeepThePublishersOrder) {
  Payload payload;
  // The keys are out of alphabetical order on purpose: a sorting container would put 'a' first and
  // fail.
  payload.add("z", 1.0).add("a", "x").add("m", true);
  EXPECT_EQ(format_payload(payload), "{'z': 1.0, 'a': 'x', 'm': True}");
}

TEST(PayloadText, Texts) {
  // Single quotes are the default; a text with only single quotes inside switches to double ones,
  // and one with both kinds escapes the inner single quote. Control and invisible characters are
  // escaped by code point, not by byte: c2 85 is U+0085 and gives \x85. A byte that is not valid
  // UTF-8, such as ff, is escaped alone. The NUL case passes its length, 7, because a plain
  // literal would end at the NUL.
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
  // Whole numbers keep their .0 and negative zero keeps its sign.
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
  // Stops the test here on null, before the next line dereferences the pointer.
  ASSERT_NE(payload.text("address"), nullptr);
  EXPECT_EQ(*payload.text("address"), "AA:BB");
  EXPECT_EQ(payload.text("ble_configured"), nullptr);  // not a text
  EXPECT_EQ(payload.text("missing"), nullptr);
  // Unlike text(), find() reports a key whatever the type of its value.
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
  // A text that belongs to no topic gives an empty optional, not a default topic.
  EXPECT_EQ(parse_event_topic("*"), std::nullopt);
}

}  // namespace
}  // namespace quavir_agent::events
