#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "util/seconds.hpp"

namespace quavir_agent::config {

inline constexpr std::string_view APP_NAME = "quavir-agent";
inline constexpr std::string_view APP_AUTHOR = "quavir";
inline constexpr std::string_view DEFAULT_CONFIG_FILE = "config.json";

/// The cloud API base URL that settings made with all defaults carry.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.quavir.io/api/v1";
/// The web dashboard: pairing links, the device page, the tray's dashboard item.
inline constexpr std::string_view DASHBOARD_URL = "https://app.quavir.io";

/// Settings made from outside values broke one or more rules. The message names each violating
/// field and why; values of free-text fields (the token, the url) are never part of it.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<std::string> violations);
  const std::vector<std::string>& violations() const noexcept { return violations_; }

 private:
  std::vector<std::string> violations_;
};

// The records of the settings file. Each field's key, rule and place in the file are declared
// once, in config/settings_fields.hpp.

/// The display link.
struct BleSettings {
  std::string device_address;
  std::string characteristic_uuid;
  /// Stored and written back; nothing reads it.
  std::optional<std::string> service_uuid;
  std::string payload_encoding = "text";
  std::string busy_payload = "BUSY";
  std::string free_payload = "FREE";
  bool write_with_response = true;
  util::Seconds connect_timeout{10.0};
  /// Written (in `payload_encoding`) when the agent stops cleanly, so that the display does not
  /// go on claiming a state nobody keeps up; none: DEFAULT_OFFLINE_PAYLOAD; empty: the display
  /// keeps what it shows. Absent from a file that does not set it.
  std::optional<std::string> offline_payload;

  static constexpr std::string_view DEFAULT_OFFLINE_PAYLOAD = "OFFLINE";
  std::string offline_text() const {
    return offline_payload.value_or(std::string(DEFAULT_OFFLINE_PAYLOAD));
  }

  /// Both the address and the characteristic are set (any non-empty text).
  bool is_configured() const noexcept {
    return !device_address.empty() && !characteristic_uuid.empty();
  }
  /// `values` after validation; throws ValidationError.
  static BleSettings validated(BleSettings values);

  bool operator==(const BleSettings&) const = default;
};

struct RuntimeSettings {
  bool auto_connect_on_start = false;
  util::Seconds poll_interval{2.0};
  /// Applications whose use of the camera or microphone does not make the user busy (an
  /// always-on noise filter, say): names or program names, compared without regard to case.
  std::vector<std::string> ignored_applications;

  static RuntimeSettings validated(RuntimeSettings values);
  bool operator==(const RuntimeSettings&) const = default;
};

struct ApiSettings {
  std::string url = std::string(DEFAULT_API_URL);
  /// The agent token. A secret: never logged or shown.
  std::string token;
  util::Seconds poll_interval{5.0};

  bool is_configured() const noexcept { return !token.empty(); }
  static ApiSettings validated(ApiSettings values);
  bool operator==(const ApiSettings&) const = default;
};

/// Reserved: stored, validated and written back, read by nothing.
struct TelemetrySettings {
  bool enabled = false;
  std::optional<std::string> endpoint;

  bool operator==(const TelemetrySettings&) const = default;
};

struct AppSettings {
  BleSettings ble;
  RuntimeSettings runtime;
  ApiSettings api;
  TelemetrySettings telemetry;

  static AppSettings validated(AppSettings values);
  bool operator==(const AppSettings&) const = default;
};

/// A copy of `record` changed by `change` (the changes are not validated).
template <class Record, class Change>
Record copy_with(Record record, Change&& change) {
  std::forward<Change>(change)(record);
  return record;
}

/// The rule for the API url: a plain-http url is refused unless its host is exactly localhost or
/// 127.0.0.1 (the agent token travels on it). Other schemes and https pass.
bool violates_https_rule(std::string_view url);

/// The message of a url that breaks the https rule.
inline constexpr std::string_view HTTPS_RULE_MESSAGE =
    "API url must use https (the agent token is sent on it)";

/// Settings from a parsed settings file: missing members take their defaults, unknown members
/// are ignored, everything else is checked. Throws ValidationError naming every violation.
AppSettings app_settings_from_json(const boost::json::value& value);

/// Display settings from a JSON object, by the same rules (for the cloud's answer).
BleSettings ble_settings_from_json(const boost::json::value& value);

}  // namespace quavir_agent::config
