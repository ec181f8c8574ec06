#include "config/settings.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "util/numbers.hpp"

namespace quavir_agent::config {
namespace json = boost::json;
namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) {
      out += "; ";
    }
    out += part;
  }
  return out;
}

const char* kind_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

struct Bounds {
  double low;
  double high;
};

constexpr Bounds CONNECT_TIMEOUT{1.0, 60.0};
constexpr Bounds RUNTIME_POLL{0.25, 60.0};
constexpr Bounds API_POLL{1.0, 60.0};

void check_bounds(std::vector<std::string>& out, const std::string& field, double value,
                  Bounds bounds) {
  if (!(value >= bounds.low && value <= bounds.high)) {
    out.push_back(field + " must be from " + util::format_real(bounds.low) + " to " +
                  util::format_real(bounds.high) + ", not " + util::format_real(value));
  }
}

// The value rules of each record.
void check(std::vector<std::string>& out, const std::string& prefix, const BleSettings& s) {
  if (s.payload_encoding != "hex" && s.payload_encoding != "text") {
    out.push_back(prefix + "payload_encoding must be \"hex\" or \"text\", not " +
                  json::serialize(json::value(s.payload_encoding)));
  }
  check_bounds(out, prefix + "connect_timeout_seconds", s.connect_timeout_seconds, CONNECT_TIMEOUT);
}

void check(std::vector<std::string>& out, const std::string& prefix, const RuntimeSettings& s) {
  check_bounds(out, prefix + "poll_interval_seconds", s.poll_interval_seconds, RUNTIME_POLL);
  for (const auto& name : s.ignored_applications) {
    if (name.empty()) {
      out.push_back(prefix + "ignored_applications must not hold an empty name");
      break;
    }
  }
}

void check(std::vector<std::string>& out, const std::string& prefix, const ApiSettings& s) {
  if (violates_https_rule(s.url)) {
    out.push_back(prefix + "url: " + std::string(HTTPS_RULE_MESSAGE));
  }
  check_bounds(out, prefix + "poll_interval_seconds", s.poll_interval_seconds, API_POLL);
}

// Reads the members of one JSON object into a record, noting every violation.
class ObjectReader {
 public:
  ObjectReader(std::vector<std::string>& out, std::string prefix, const json::object& object)
      : out_(out), prefix_(std::move(prefix)), object_(object) {}

  void text(const char* key, std::string& field) {
    if (const auto* v = object_.if_contains(key)) {
      if (v->is_string()) {
        field = std::string(v->get_string());
      } else {
        violation(key, "must be a string", *v);
      }
    }
  }

  void optional_text(const char* key, std::optional<std::string>& field) {
    if (const auto* v = object_.if_contains(key)) {
      if (v->is_string()) {
        field = std::string(v->get_string());
      } else if (v->is_null()) {
        field.reset();
      } else {
        violation(key, "must be a string or null", *v);
      }
    }
  }

  void flag(const char* key, bool& field) {
    if (const auto* v = object_.if_contains(key)) {
      if (v->is_bool()) {
        field = v->get_bool();
      } else {
        violation(key, "must be true or false", *v);
      }
    }
  }

  void text_list(const char* key, std::vector<std::string>& field) {
    if (const auto* v = object_.if_contains(key)) {
      const auto* array = v->if_array();
      const bool all_texts = array && std::all_of(array->begin(), array->end(),
                                                  [](const auto& e) { return e.is_string(); });
      if (!all_texts) {
        violation(key, "must be a list of strings", *v);
        return;
      }
      field.clear();
      for (const auto& e : *array) {
        field.emplace_back(e.get_string());
      }
    }
  }

  void number(const char* key, double& field) {
    if (const auto* v = object_.if_contains(key)) {
      if (v->is_number()) {
        field = v->to_number<double>();
      } else {
        violation(key, "must be a number", *v);
      }
    }
  }

 private:
  void violation(const char* key, const char* rule, const json::value& v) {
    out_.push_back(prefix_ + key + " " + rule + ", not " + kind_of(v));
  }

  std::vector<std::string>& out_;
  std::string prefix_;
  const json::object& object_;
};

// The member `key` of the top level as an object: null when missing, noted when not an object.
const json::object* section(std::vector<std::string>& out, const json::object& top,
                            const char* key) {
  const auto* v = top.if_contains(key);
  if (!v) {
    return nullptr;
  }
  if (!v->is_object()) {
    out.push_back(std::string(key) + " must be an object, not " + kind_of(*v));
    return nullptr;
  }
  return &v->get_object();
}

void read_ble(std::vector<std::string>& out, const std::string& prefix, const json::object& o,
              BleSettings& s) {
  ObjectReader r(out, prefix, o);
  r.text("device_address", s.device_address);
  r.text("characteristic_uuid", s.characteristic_uuid);
  r.optional_text("service_uuid", s.service_uuid);
  r.text("payload_encoding", s.payload_encoding);
  r.text("busy_payload", s.busy_payload);
  r.text("free_payload", s.free_payload);
  r.flag("write_with_response", s.write_with_response);
  r.number("connect_timeout_seconds", s.connect_timeout_seconds);
  // A field with the wrong type kept its default, which passes: every value check still runs,
  // so that the description names every violating field.
  check(out, prefix, s);
}

template <class Record>
Record validated_record(Record values, const char* prefix) {
  std::vector<std::string> violations;
  check(violations, prefix, values);
  if (!violations.empty()) {
    throw ValidationError(std::move(violations));
  }
  return values;
}

}  // namespace

ValidationError::ValidationError(std::vector<std::string> violations)
    : std::runtime_error(join(violations)), violations_(std::move(violations)) {}

BleSettings BleSettings::validated(BleSettings values) {
  return validated_record(std::move(values), "");
}

RuntimeSettings RuntimeSettings::validated(RuntimeSettings values) {
  return validated_record(std::move(values), "");
}

ApiSettings ApiSettings::validated(ApiSettings values) {
  return validated_record(std::move(values), "");
}

AppSettings AppSettings::validated(AppSettings values) {
  std::vector<std::string> violations;
  check(violations, "ble.", values.ble);
  check(violations, "runtime.", values.runtime);
  check(violations, "api.", values.api);
  if (!violations.empty()) {
    throw ValidationError(std::move(violations));
  }
  return values;
}

bool violates_https_rule(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size()) {
    return false;
  }
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) {
      return false;
    }
  }
  auto host = url.substr(scheme.size());
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) {
    host = host.substr(at + 1);
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon + 1);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
      host = host.substr(0, colon);
    }
  }
  return host != "localhost" && host != "127.0.0.1";
}

AppSettings app_settings_from_json(const json::value& value) {
  std::vector<std::string> violations;
  if (!value.is_object()) {
    throw ValidationError(
        {std::string("the settings must be a JSON object, not ") + kind_of(value)});
  }
  const auto& top = value.get_object();
  AppSettings settings;

  if (const auto* o = section(violations, top, "ble")) {
    read_ble(violations, "ble.", *o, settings.ble);
  }
  if (const auto* o = section(violations, top, "runtime")) {
    ObjectReader r(violations, "runtime.", *o);
    r.flag("auto_connect_on_start", settings.runtime.auto_connect_on_start);
    r.number("poll_interval_seconds", settings.runtime.poll_interval_seconds);
    r.text_list("ignored_applications", settings.runtime.ignored_applications);
    check(violations, "runtime.", settings.runtime);
  }
  if (const auto* o = section(violations, top, "api")) {
    ObjectReader r(violations, "api.", *o);
    r.text("url", settings.api.url);
    r.text("token", settings.api.token);
    r.number("poll_interval_seconds", settings.api.poll_interval_seconds);
    check(violations, "api.", settings.api);
  }
  if (const auto* o = section(violations, top, "telemetry")) {
    ObjectReader r(violations, "telemetry.", *o);
    r.flag("enabled", settings.telemetry.enabled);
    r.optional_text("endpoint", settings.telemetry.endpoint);
  }

  if (!violations.empty()) {
    throw ValidationError(std::move(violations));
  }
  return settings;
}

BleSettings ble_settings_from_json(const json::value& value) {
  if (!value.is_object()) {
    throw ValidationError(
        {std::string("the display settings must be a JSON object, not ") + kind_of(value)});
  }
  std::vector<std::string> violations;
  BleSettings settings;
  read_ble(violations, "", value.get_object(), settings);
  if (!violations.empty()) {
    throw ValidationError(std::move(violations));
  }
  return settings;
}

}  // namespace quavir_agent::config
