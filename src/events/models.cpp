/*
 * Renders events as text for people to read: AgentEvent::payload turns the record into ordered
 * key/value fields, and format_payload writes those through format_value, which quotes and escapes
 * texts with format_text. A topic's number is also its record's index in EventData, a match the
 * build checks. Topic names are looked up in both directions in one table.
 */
#include "events/models.hpp"

#include <array>
#include <cstdint>

#include "util/hex.hpp"
#include "util/numbers.hpp"
#include "util/utf8.hpp"

namespace quavir_agent::events {
namespace {

// Each record sits in the variant at the place of its topic.
template <class... Records>
constexpr bool records_in_topic_order(std::variant<Records...>*) {
  // Compares each record's TOPIC with its position, left to right: AppStarted 0 with 0,
  // AppStopping 1 with 1, and so on. AgentEvent::topic() casts the variant index straight to
  // EventTopic, so a record out of place would report another record's topic.
  std::size_t index = 0;
  return ((static_cast<std::size_t>(Records::TOPIC) == index++) && ...);
}
static_assert(records_in_topic_order(static_cast<EventData*>(nullptr)));

// Keep one row per topic: extra rows do not compile, but a missing one does, and the array then
// ends in an APP_STARTED row with an empty text.
constexpr std::array<std::pair<EventTopic, std::string_view>, TOPIC_COUNT> topic_texts{{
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
}};

// Code points shown escaped beyond the ASCII controls: the C1 controls, and the invisible
// separators and format characters a reader could not otherwise see.
bool is_invisible(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
         (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Each record's fields in the text form, in the order they are shown.
struct Fields {
  Payload operator()(const AppStarted& e) const {
    return {{"config_path", e.config_path},
            {"ble_configured", e.ble_configured},
            {"simulate", e.simulate}};
  }
  Payload operator()(const AppStopping&) const { return {}; }
  Payload operator()(const SimulationStarted& e) const {
    return {{"scenario", e.scenario}, {"delay_scale", e.delay_scale}};
  }
  Payload operator()(const SimulationCompleted& e) const { return {{"scenario", e.scenario}}; }
  Payload operator()(const DetectionUpdated& e) const {
    const auto& snapshot = e.snapshot;
    // The snapshot's time is left out of the fields.
    Payload fields{{"source", snapshot.source},
                   {"camera_in_use", snapshot.camera_in_use},
                   {"microphone_in_use", snapshot.microphone_in_use},
                   {"active_resources", snapshot.active_resources()}};
    // The key is absent, rather than an empty list, when no application is known.
    if (!snapshot.applications.empty()) {
      fields.add("applications", snapshot.applications);
    }
    return fields;
  }
  Payload operator()(const OccupancyChanged& e) const {
    // PayloadValue has no string_view alternative, so the status text is copied into a string.
    return {{"previous_status", std::string(to_string(e.previous_status))},
            {"current_status", std::string(to_string(e.current_status))},
            {"reason", e.reason}};
  }
  Payload operator()(const BleConnecting& e) const { return {{"address", e.address}}; }
  Payload operator()(const BleConnected& e) const { return {{"address", e.address}}; }
  Payload operator()(const BleDisconnected& e) const { return {{"address", e.address}}; }
  Payload operator()(const BlePayloadSent& e) const {
    return {{"address", e.address}, {"payload_hex", util::to_hex(e.payload)}};
  }
  Payload operator()(const BleError& e) const {
    Payload fields{{"address", e.address}, {"error", e.error}};
    if (e.payload) {
      fields.add("payload_hex", util::to_hex(*e.payload));
    }
    return fields;
  }
};

}  // namespace

Payload AgentEvent::payload() const {
  // Fields needs an overload for each alternative; a new record type without one fails to compile
  // here.
  return std::visit(Fields{}, data);
}

std::string_view to_string(EventTopic topic) noexcept {
  for (const auto& [value, text] : topic_texts) {
    if (value == topic) {
      return text;
    }
  }
  return "";
}

std::optional<EventTopic> parse_event_topic(std::string_view text) noexcept {
  for (const auto& [value, name] : topic_texts) {
    if (name == text) {
      return value;
    }
  }
  return std::nullopt;
}

Payload& Payload::add(std::string key, PayloadValue value) {
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

const PayloadValue* Payload::find(std::string_view key) const noexcept {
  // A linear scan in which the first of two equal keys wins. The pointer refers into entries_, so
  // a later add() can invalidate it.
  for (const auto& [k, v] : entries_) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

const std::string* Payload::text(std::string_view key) const noexcept {
  const auto* value = find(key);
  return value ? std::get_if<std::string>(value) : nullptr;
}

std::string format_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // The text it's is wrapped in double quotes and needs no escape; a text with both kinds of quote
  // is wrapped in single quotes and has its own single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = util::decode_utf8(text, i, cp);
    // A length of 0 marks a byte that does not decode: it is escaped alone and the scan moves on
    // by one, so malformed input still reaches the end. The cast keeps a byte such as 0xFF at 255
    // where char is signed.
    if (len == 0) {
      util::append_escape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
      out += '\\';
      // The quote and the backslash are ASCII, so the code point fits one char.
      out += static_cast<char>(cp);
    } else if (util::append_control_escape(out, cp)) {
      // written escaped
    } else if (is_invisible(cp)) {
      // Two digits reach 0xFF, so U+00AD takes the short form and U+200B the long one;
      // is_invisible accepts nothing above 0xFFFB, so four digits are enough.
      if (cp <= 0xFF) {
        util::append_escape(out, 'x', cp, 2);
      } else {
        util::append_escape(out, 'u', cp, 4);
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += quote;
  return out;
}

std::string format_value(const PayloadValue& value) {
  struct Visitor {
    std::string operator()(const std::string& text) const { return format_text(text); }
    std::string operator()(bool flag) const { return flag ? "True" : "False"; }
    std::string operator()(double real) const { return util::format_real(real); }
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
          out += ", ";
        }
        out += format_text(list[i]);
      }
      out += ']';
      return out;
    }
  };
  return std::visit(Visitor{}, value);
}

std::string format_payload(const Payload& payload) {
  std::string out = "{";
  // A payload with no entries, such as that of AppStopping, comes out as {}.
  bool first = true;
  for (const auto& [key, value] : payload) {
    if (!first) {
      out += ", ";
    }
    first = false;
    out += format_text(key);
    out += ": ";
    out += format_value(value);
  }
  out += '}';
  return out;
}

}  // namespace quavir_agent::events
