#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quavir_agent::events {

enum class EventTopic {
  APP_STARTED,
  APP_STOPPING,
  SIMULATION_STARTED,
  SIMULATION_COMPLETED,
  DETECTION_UPDATED,
  OCCUPANCY_CHANGED,
  BLE_CONNECTING,
  BLE_CONNECTED,
  BLE_DISCONNECTED,
  BLE_PAYLOAD_SENT,
  BLE_ERROR,
};

/// The topic's text ("app.started", "ble.payload_sent", …); the bus keys on this text.
std::string_view to_string(EventTopic topic) noexcept;
std::optional<EventTopic> parse_event_topic(std::string_view text) noexcept;

/// Subscribing to this topic receives every event, whatever its topic.
inline constexpr std::string_view WILDCARD_TOPIC = "*";

/// A payload value: a text, a truth value, a real number or a list of texts.
using PayloadValue = std::variant<std::string, bool, double, std::vector<std::string>>;

/// An event's data: keys in the order the publisher gave them.
class Payload {
 public:
  using Entry = std::pair<std::string, PayloadValue>;

  Payload() = default;
  Payload(std::initializer_list<Entry> entries) : entries_(entries) {}

  /// Appends an entry (keys are expected to be distinct).
  Payload& add(std::string key, PayloadValue value);

  const PayloadValue* find(std::string_view key) const noexcept;
  /// The text under `key`, or null when it is missing or not a text.
  const std::string* text(std::string_view key) const noexcept;

  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  bool operator==(const Payload&) const = default;

 private:
  std::vector<Entry> entries_;
};

/// One event: handed as it is to every handler, which only read it.
struct AgentEvent {
  std::string topic;
  Payload payload;
  /// When the event was made, UTC.
  std::chrono::system_clock::time_point occurred_at = std::chrono::system_clock::now();
};

/// The text form of a payload, as event log lines and the viewer show it:
/// {'source': 'macos:poll', 'camera_in_use': False, 'active_resources': ['microphone']}
std::string format_payload(const Payload& payload);

/// The text form of one value: texts quoted, True/False, shortest round-trip reals, lists.
std::string format_value(const PayloadValue& value);

/// A text in quotes: single quotes, or double quotes when it holds a single quote and no double
/// quote; backslashes, the chosen quote and control characters escaped.
std::string format_text(std::string_view text);

}  // namespace quavir_agent::events
