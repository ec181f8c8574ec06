/*
 * Turns the agent's calls into URLs and JSON bodies, and HTTP answers into typed values. The
 * readers of JSON answers go through read_object, which decodes the body to UTF-8, parses it and
 * insists on an object; each then picks its own members, mostly by the rule of is_false_like.
 * Bodies that break these expectations end in UnreadableAnswer, while an absent setting or wait is
 * an empty optional. No call leaves state behind for the next, so order does not matter.
 */
#include "cloud/api.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>

#include "config/json_reader.hpp"
#include "config/settings_fields.hpp"
#include "util/numbers.hpp"
#include "util/utf8.hpp"
#include "util/wall_time.hpp"

namespace quavir_agent::cloud {
namespace json = boost::json;
namespace {

// Sizes are compared first because std::equal reads as many characters of b as a has. The casts
// keep bytes above 0x7F from reaching tolower as negative numbers, which is undefined.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The charset parameter of a Content-Type value, lower case; empty when none is named.
std::string charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    auto parameter = content_type.substr(at + 1);
    const auto next = parameter.find(';');
    parameter = trim(parameter.substr(0, next));
    if (const auto equals = parameter.find('=');
        equals != std::string_view::npos &&
        equal_ignoring_case(trim(parameter.substr(0, equals)), "charset")) {
      auto value = trim(parameter.substr(equals + 1));
      // Two characters at least, or a lone quote would count as both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      std::string lower(value);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return lower;
    }
    // `next` counts from the character after the semicolon at `at`, hence the sum. In "text/html;
    // a=b; charset=x" the first semicolon is at 9 and `next` is 4, so the search goes on from 14.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

// The body as UTF-8 text.
std::string body_text(const HttpAnswer& answer) {
  const auto* content_type = answer.header("Content-Type");
  const auto charset = content_type ? charset_of(*content_type) : std::string();
  // US-ASCII text is already valid UTF-8. The bytes go back unchecked here; read_object validates
  // them afterwards.
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") {
    return answer.body;
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
    std::string text;
    text.reserve(answer.body.size());
    for (const unsigned char byte : answer.body) {
      if (byte < 0x80) {
        text += static_cast<char>(byte);
      } else {
        // Latin-1 bytes equal their code points, so each one from 0x80 up becomes two UTF-8 bytes:
        // 0xE9 gives 0xC3 0xA9.
        text += static_cast<char>(0xC0 | (byte >> 6));
        text += static_cast<char>(0x80 | (byte & 0x3F));
      }
    }
    return text;
  }
  throw UnreadableAnswer("the answer is in an unknown charset");
}

// The JSON text form of a value that is not text ("7", "7.5", "true", "[1]").
std::string text_form(const json::value& value) {
  // Serializing text would wrap it in quotes and escape it, so it is taken directly.
  if (value.is_string()) {
    return std::string(value.get_string());
  }
  // Boost.JSON writes doubles with an exponent (7.5 as 7.5E0), so reals have their own formatting.
  if (value.is_double()) {
    return util::format_real(value.get_double());
  }
  return json::serialize(value);
}

}  // namespace

// The pointer leads into `headers` and is valid only while the answer lives and its headers stay
// unchanged.
const std::string* HttpAnswer::header(std::string_view name) const noexcept {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

// The endpoint paths start with a slash, so a base URL that ends in one yields two in a row.
std::string endpoint_url(std::string_view base_url, std::string_view path) {
  std::string url(base_url);
  url += path;
  return url;
}

std::string pair_status_url(std::string_view base_url, std::string_view code) {
  return endpoint_url(base_url, PAIR_STATUS_PATH) + "?code=" + std::string(code);
}

std::string register_body(std::string_view code) {
  return json::serialize(json::object{{"code", code}});
}

std::string presence_body(bool busy, const std::optional<domain::ManualStatus>& manual) {
  json::object body{{"status", busy ? "busy" : "free"}};
  if (manual) {
    // The outer status keeps the hardware's word even when the two differ: free hardware under a
    // manual busy gives "free" outside and "busy" inside.
    json::object set{{"status", manual->word == domain::StatusWord::busy ? "busy" : "free"}};
    set["text"] = manual->text.empty() ? json::value(nullptr) : json::value(manual->text);
    set["until"] =
        manual->until_s ? json::value(util::utc_iso8601(*manual->until_s)) : json::value(nullptr);
    body["manual"] = std::move(set);
  }
  return json::serialize(body);
}

std::string battery_body(int level) {
  return json::serialize(json::object{{"level", level}});
}

bool is_false_like(const json::value* member) noexcept {
  if (!member) {
    return true;
  }
  switch (member->kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return !member->get_bool();
    case json::kind::int64:
      return member->get_int64() == 0;
    case json::kind::uint64:
      return member->get_uint64() == 0;
    case json::kind::double_:
      return member->get_double() == 0.0;
    case json::kind::string:
      // Only the empty text counts: "0" and "false" are texts with content and so are not
      // false-like.
      return member->get_string().empty();
    case json::kind::array:
      return member->get_array().empty();
    case json::kind::object:
      return member->get_object().empty();
  }
  return false;
}

json::object read_object(const HttpAnswer& answer) {
  const auto text = body_text(answer);
  if (text.empty()) {
    throw UnreadableAnswer("the answer is empty");
  }
  if (util::find_invalid_utf8(text) != std::string::npos) {
    throw UnreadableAnswer("the answer is not valid UTF-8");
  }
  json::value value;
  try {
    value = config::parse_json(text);
  } catch (const config::JsonSyntaxError& e) {
    throw UnreadableAnswer(std::string("the answer is ") + e.what());
  }
  if (!value.is_object()) {
    throw UnreadableAnswer("the answer is not a JSON object");
  }
  return std::move(value.get_object());
}

domain::LiveStatus read_live_status(const HttpAnswer& answer) {
  const auto object = read_object(answer);
  domain::LiveStatus status;
  status.busy = !is_false_like(object.if_contains("busy"));
  status.upcoming = !is_false_like(object.if_contains("upcoming"));
  // A null pointer is false-like, so the dereferences below happen only for a present member. A
  // payload of 0 or {} is taken as absent, while 7 throws.
  if (const auto* payload = object.if_contains("payload"); !is_false_like(payload)) {
    if (!payload->is_string()) {
      throw UnreadableAnswer("the live status's payload is not text");
    }
    status.payload = std::string(payload->get_string());
  }
  return status;
}

std::optional<config::BleSettings> read_remote_ble_settings(const HttpAnswer& answer) {
  // Checked before the body is read, so an error page that is not JSON gives no settings instead
  // of an exception.
  if (answer.status != 200) {
    return std::nullopt;
  }
  const auto object = read_object(answer);
  // Stands in for an absent or false-like `ble`, so the lookups below need no null check; they
  // find nothing in it.
  static const json::object no_ble;
  const auto* ble_member = object.if_contains("ble");
  const json::object* ble = &no_ble;
  if (!is_false_like(ble_member)) {
    if (!ble_member->is_object()) {
      throw UnreadableAnswer("the display settings' ble member is not an object");
    }
    ble = &ble_member->get_object();
  }
  // The dashboard's names for the display's settings come with the settings' own table.
  json::object values;
  bool chosen = true;
  config::detail::for_each_field<config::BleSettings>([&](const auto& field) {
    // The visit is not stopped from in here; once a required member is missing, the flag turns the
    // remaining calls into no-ops.
    if (!field.cloud || !chosen) {
      return;
    }
    using Place = config::detail::CloudName::Place;
    const auto& [name, place] = *field.cloud;
    if (place == Place::chosen_display) {
      const auto* value = ble->if_contains(name);
      if (is_false_like(value)) {
        chosen = false;  // no display configured on the dashboard
        return;
      }
      values[field.key] = *value;
    } else if (const auto* value = object.if_contains(name); !is_false_like(value)) {
      // Stored under the settings' own key, not the dashboard's name. False-like values leave the
      // key out, so a payload of 0 or false is dropped rather than turned into text.
      values[field.key] = place == Place::answer_as_text ? json::value(text_form(*value)) : *value;
    }
  });
  if (!chosen) {
    return std::nullopt;
  }
  return config::ble_settings_from_json(values);
}

PairingStatus read_pairing_status(const HttpAnswer& answer) {
  const auto object = read_object(answer);
  PairingStatus pairing;
  if (const auto* status = object.if_contains("status"); status && status->is_string()) {
    pairing.status = std::string(status->get_string());
  }
  // A token sent with any other status is ignored. An approved answer can still leave the token
  // empty, so callers need to check both.
  if (pairing.status == "approved") {
    if (const auto* token = object.if_contains("token"); token && token->is_string()) {
      pairing.token = std::string(token->get_string());
    }
  }
  return pairing;
}

std::optional<async::Seconds> retry_after_seconds(const HttpAnswer& answer) {
  const auto* value = answer.header("Retry-After");
  // Rejects signs, fractions, blanks and the HTTP date form alike.
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  double seconds = 0.0;
  for (const char digit : *value) {
    // "120" runs through 1, 12 and 120. Once at the cap, every further digit lands on it again, so
    // the length of the value does not matter.
    seconds = std::min(seconds * 10.0 + (digit - '0'), 1e9);  // saturates, never overflows
  }
  return async::Seconds(seconds);
}

}  // namespace quavir_agent::cloud
