#pragma once

// Every setting, declared once: its key in the file, the member that holds it, the rule its
// value keeps and, for the display's settings, its name in the dashboard's answer. Reading,
// checking, writing and the cloud's mapping all follow from these tables; the order of a table
// is the order of the file.

#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "config/settings.hpp"

namespace quavir_agent::config::detail {

/// What a value must keep. A field has at most the one rule its type can have.
struct Rule {
  /// A duration: from `low` to `high`.
  struct Range {
    util::Seconds low;
    util::Seconds high;
  };
  std::optional<Range> range;
  /// A text: one of these.
  std::span<const std::string_view> one_of;
  /// A url: the https rule (violates_https_rule).
  bool https = false;
  /// A list of names: none empty.
  bool no_empty_name = false;
};

/// Where the dashboard's answer with the display's settings holds a field.
struct CloudName {
  enum class Place {
    /// In the answer's `ble` member: one of the fields that say a display is chosen (without
    /// all of them there is none).
    chosen_display,
    /// A member of the answer, as it is.
    answer,
    /// A member of the answer, a number taken as its text.
    answer_as_text,
  };
  std::string_view name;
  Place place = Place::answer;
};

template <class Record, class Value>
struct Field {
  std::string_view key;
  Value Record::*member;
  Rule rule = {};
  /// Lists: written only when not empty, optional texts only when set, so that everybody else's
  /// file keeps its layout.
  bool omitted_when_empty = false;
  std::optional<CloudName> cloud = std::nullopt;
};

template <class Owner, class Record>
struct Section {
  std::string_view key;
  Record Owner::*member;
};

inline constexpr std::string_view PAYLOAD_ENCODINGS[] = {"hex", "text"};

template <class Record>
struct Fields;

template <>
struct Fields<BleSettings> {
  using R = BleSettings;
  static constexpr std::tuple all{
      Field<R, std::string>{"device_address",
                            &R::device_address,
                            {},
                            false,
                            CloudName{"deviceAddress", CloudName::Place::chosen_display}},
      Field<R, std::string>{"characteristic_uuid",
                            &R::characteristic_uuid,
                            {},
                            false,
                            CloudName{"characteristicUuid", CloudName::Place::chosen_display}},
      Field<R, std::optional<std::string>>{"service_uuid", &R::service_uuid},
      Field<R, std::string>{"payload_encoding", &R::payload_encoding,
                            Rule{.one_of = PAYLOAD_ENCODINGS}, false, CloudName{"encoding"}},
      Field<R, std::string>{"busy_payload",
                            &R::busy_payload,
                            {},
                            false,
                            CloudName{"payloadBusy", CloudName::Place::answer_as_text}},
      Field<R, std::string>{"free_payload",
                            &R::free_payload,
                            {},
                            false,
                            CloudName{"payloadFree", CloudName::Place::answer_as_text}},
      Field<R, bool>{"write_with_response", &R::write_with_response},
      Field<R, util::Seconds>{"connect_timeout_seconds", &R::connect_timeout,
                              Rule{.range = Rule::Range{util::Seconds(1.0), util::Seconds(60.0)}}},
      Field<R, std::optional<std::string>>{"offline_payload", &R::offline_payload, {}, true},
  };
};

template <>
struct Fields<RuntimeSettings> {
  using R = RuntimeSettings;
  static constexpr std::tuple all{
      Field<R, bool>{"auto_connect_on_start", &R::auto_connect_on_start},
      Field<R, util::Seconds>{"poll_interval_seconds", &R::poll_interval,
                              Rule{.range = Rule::Range{util::Seconds(0.25), util::Seconds(60.0)}}},
      Field<R, std::vector<std::string>>{"ignored_applications", &R::ignored_applications,
                                         Rule{.no_empty_name = true}, true},
  };
};

template <>
struct Fields<ApiSettings> {
  using R = ApiSettings;
  static constexpr std::tuple all{
      Field<R, std::string>{"url", &R::url, Rule{.https = true}},
      Field<R, std::string>{"token", &R::token},
      Field<R, util::Seconds>{"poll_interval_seconds", &R::poll_interval,
                              Rule{.range = Rule::Range{util::Seconds(1.0), util::Seconds(60.0)}}},
  };
};

template <>
struct Fields<TelemetrySettings> {
  using R = TelemetrySettings;
  static constexpr std::tuple all{
      Field<R, bool>{"enabled", &R::enabled},
      Field<R, std::optional<std::string>>{"endpoint", &R::endpoint},
  };
};

template <>
struct Fields<AppSettings> {
  using R = AppSettings;
  static constexpr std::tuple all{
      Section<R, BleSettings>{"ble", &R::ble},
      Section<R, RuntimeSettings>{"runtime", &R::runtime},
      Section<R, ApiSettings>{"api", &R::api},
      Section<R, TelemetrySettings>{"telemetry", &R::telemetry},
  };
};

/// Calls `visit` with each entry of `Record`'s table, in order.
template <class Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
  std::apply([&](const auto&... entry) { (visit(entry), ...); }, Fields<Record>::all);
}

}  // namespace quavir_agent::config::detail
