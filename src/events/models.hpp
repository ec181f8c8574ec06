#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/status.hpp"

namespace quavir_agent::events {

/// What an event is about; one record type per topic, in this order (see EventData).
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
inline constexpr std::size_t TOPIC_COUNT = 11;

/// The topic's text ("app.started", "ble.payload_sent", …), as log lines and the viewer show it.
std::string_view to_string(EventTopic topic) noexcept;
std::optional<EventTopic> parse_event_topic(std::string_view text) noexcept;

/// The agent (or a simulation) started.
struct AppStarted {
  static constexpr EventTopic TOPIC = EventTopic::APP_STARTED;
  std::string config_path;
  bool ble_configured = false;
  bool simulate = false;
};

/// The agent is stopping; published during the shutdown, before the display link stops.
struct AppStopping {
  static constexpr EventTopic TOPIC = EventTopic::APP_STOPPING;
};

struct SimulationStarted {
  static constexpr EventTopic TOPIC = EventTopic::SIMULATION_STARTED;
  std::string scenario;
  double delay_scale = 1.0;
};

struct SimulationCompleted {
  static constexpr EventTopic TOPIC = EventTopic::SIMULATION_COMPLETED;
  std::string scenario;
};

/// A detector's reading of the camera and the microphone.
struct DetectionUpdated {
  static constexpr EventTopic TOPIC = EventTopic::DETECTION_UPDATED;
  domain::HardwareSnapshot snapshot;
};

/// The presence state changed.
struct OccupancyChanged {
  static constexpr EventTopic TOPIC = EventTopic::OCCUPANCY_CHANGED;
  domain::OccupancyStatus previous_status = domain::OccupancyStatus::FREE;
  domain::OccupancyStatus current_status = domain::OccupancyStatus::FREE;
  std::string reason;
};

struct BleConnecting {
  static constexpr EventTopic TOPIC = EventTopic::BLE_CONNECTING;
  std::string address;
};

struct BleConnected {
  static constexpr EventTopic TOPIC = EventTopic::BLE_CONNECTED;
  std::string address;
};

struct BleDisconnected {
  static constexpr EventTopic TOPIC = EventTopic::BLE_DISCONNECTED;
  std::string address;
};

/// A payload the display took.
struct BlePayloadSent {
  static constexpr EventTopic TOPIC = EventTopic::BLE_PAYLOAD_SENT;
  std::string address;
  std::vector<std::uint8_t> payload;
};

/// The link failed: connecting, or writing `payload` when one is named.
struct BleError {
  static constexpr EventTopic TOPIC = EventTopic::BLE_ERROR;
  std::string address;
  std::string error;
  std::optional<std::vector<std::uint8_t>> payload;
};

/// An event's record: the alternatives in the order of EventTopic.
using EventData = std::variant<AppStarted, AppStopping, SimulationStarted, SimulationCompleted,
                               DetectionUpdated, OccupancyChanged, BleConnecting, BleConnected,
                               BleDisconnected, BlePayloadSent, BleError>;
static_assert(std::variant_size_v<EventData> == TOPIC_COUNT);

/// A value of the text form: a text, a truth value, a real number or a list of texts.
using PayloadValue = std::variant<std::string, bool, double, std::vector<std::string>>;

/// The text form's fields of an event: keys in the order they are shown.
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
  EventData data;
  /// When the event was made, UTC.
  std::chrono::system_clock::time_point occurred_at = std::chrono::system_clock::now();

  EventTopic topic() const noexcept { return static_cast<EventTopic>(data.index()); }
  /// The record, when the event is of its topic.
  template <class Record>
  const Record* get() const noexcept {
    return std::get_if<Record>(&data);
  }
  /// The text form's fields, rendered from the record: what log lines and the viewer show.
  Payload payload() const;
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
