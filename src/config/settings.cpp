/*
 * Fills settings records from parsed JSON and checks records that were filled elsewhere, with both
 * paths driven by the same field tables. Reading starts from a default-constructed record,
 * overwrites the fields whose members are present with the right type, then runs the value rules
 * over the result. One list of violations is passed by reference through these steps, and the
 * public functions throw it as a single ValidationError, so a user sees the faults together. A
 * value that is not an object has nothing to read and throws at once.
 */
#include "config/settings.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "config/settings_fields.hpp"
#include "util/numbers.hpp"

namespace quavir_agent::config {
namespace json = boost::json;
namespace {

// {"a", "b"} gives "a; b"; the separator is left out while nothing has been written yet.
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

// Names only the kind and never the content, so a misplaced token or url does not reach a message.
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

using detail::Rule;

// The value rule of a field, named `name` (its record's prefix and its key) in what it notes.
void check_value(std::vector<std::string>& out, const std::string& name, util::Seconds value,
                 const Rule& rule) {
  // The negated form also catches NaN, for which both comparisons are false. Both bounds are
  // allowed: with 1 to 60, a value of 60 passes and 60.5 is noted.
  if (rule.range && !(value >= rule.range->low && value <= rule.range->high)) {
    out.push_back(name + " must be from " + util::format_real(rule.range->low.count()) + " to " +
                  util::format_real(rule.range->high.count()) + ", not " +
                  util::format_real(value.count()));
  }
}

// The one_of message quotes the offending value, while the https message leaves it out. Do not
// give one_of to a field whose content must stay out of messages.
void check_value(std::vector<std::string>& out, const std::string& name, const std::string& value,
                 const Rule& rule) {
  if (!rule.one_of.empty() &&
      std::find(rule.one_of.begin(), rule.one_of.end(), value) == rule.one_of.end()) {
    std::string choices;
    for (std::size_t i = 0; i < rule.one_of.size(); ++i) {
      // The last choice is joined by "or", the earlier ones by commas: two give "hex" or "text",
      // three would give "a", "b" or "c".
      choices += i == 0 ? "" : (i + 1 == rule.one_of.size() ? " or " : ", ");
      choices += json::serialize(json::value(rule.one_of[i]));
    }
    out.push_back(name + " must be " + choices + ", not " + json::serialize(json::value(value)));
  }
  if (rule.https && violates_https_rule(value)) {
    out.push_back(name + ": " + std::string(HTTPS_RULE_MESSAGE));
  }
}

void check_value(std::vector<std::string>& out, const std::string& name,
                 const std::vector<std::string>& value, const Rule& rule) {
  // An empty list passes; only an empty item within it is noted.
  if (rule.no_empty_name &&
      std::any_of(value.begin(), value.end(), [](const auto& item) { return item.empty(); })) {
    out.push_back(name + " must not hold an empty name");
  }
}

// Takes the types that have no overload above, such as bool and optional texts, and ignores their
// rule. A rule for a new type needs its own overload, declared before check(), or it is silently
// skipped here.
template <class Value>
void check_value(std::vector<std::string>&, const std::string&, const Value&, const Rule&) {}

// The value rules of each field of a record.
template <class Record>
void check(std::vector<std::string>& out, const std::string& prefix, const Record& record) {
  // The message names the key in the file, not the C++ member: "ble." and the key give
  // "ble.connect_timeout_seconds".
  detail::for_each_field<Record>([&](const auto& field) {
    check_value(out, prefix + std::string(field.key), record.*field.member, field.rule);
  });
}

// Reads the members of one JSON object into a record, noting every violation.
class ObjectReader {
 public:
  // Keeps references to the list and the object, so both must outlive the reader.
  ObjectReader(std::vector<std::string>& out, std::string prefix, const json::object& object)
      : out_(out), prefix_(std::move(prefix)), object_(object) {}

  template <class Record>
  void read(Record& record) {
    // The table drives the lookup, not the object: unknown members are never visited, and a
    // missing one leaves the field as it was.
    detail::for_each_field<Record>([&](const auto& field) {
      if (const auto* v = object_.if_contains(field.key)) {
        read_value(field.key, *v, record.*field.member);
      }
    });
  }

 private:
  void read_value(std::string_view key, const json::value& v, std::string& field) {
    if (v.is_string()) {
      field = std::string(v.get_string());
    } else {
      violation(key, "must be a string", v);
    }
  }

  // An explicit null clears the field, whereas a missing member never gets here and keeps the
  // default.
  void read_value(std::string_view key, const json::value& v, std::optional<std::string>& field) {
    if (v.is_string()) {
      field = std::string(v.get_string());
    } else if (v.is_null()) {
      field.reset();
    } else {
      violation(key, "must be a string or null", v);
    }
  }

  void read_value(std::string_view key, const json::value& v, bool& field) {
    if (v.is_bool()) {
      field = v.get_bool();
    } else {
      violation(key, "must be true or false", v);
    }
  }

  void read_value(std::string_view key, const json::value& v, std::vector<std::string>& field) {
    const auto* array = v.if_array();
    // The whole list is checked before the field is touched, so one wrong item leaves the old list
    // intact. A value that is no array gives a null pointer, which also ends at the return below.
    const bool all_texts = array && std::all_of(array->begin(), array->end(),
                                                [](const auto& e) { return e.is_string(); });
    if (!all_texts) {
      violation(key, "must be a list of strings", v);
      return;
    }
    field.clear();
    for (const auto& e : *array) {
      field.emplace_back(e.get_string());
    }
  }

  void read_value(std::string_view key, const json::value& v, util::Seconds& field) {
    if (v.is_number()) {
      // Converts integers too, so 5 and 5.0 in the file read the same.
      field = util::Seconds(v.to_number<double>());
    } else {
      violation(key, "must be a number", v);
    }
  }

  void violation(std::string_view key, const char* rule, const json::value& v) {
    // Gives, for example, "runtime.poll_interval_seconds must be a number, not a string".
    out_.push_back(prefix_ + std::string(key) + " " + rule + ", not " + kind_of(v));
  }

  std::vector<std::string>& out_;
  std::string prefix_;
  const json::object& object_;
};

// The member `key` of the top level as an object: null when missing, noted when not an object.
const json::object* section(std::vector<std::string>& out, const json::object& top,
                            std::string_view key) {
  // The caller treats both null results alike and keeps the section's defaults; only the wrong
  // type leaves a note. An explicit null counts as a wrong type.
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

// One record from its object. A field with the wrong type kept its default, which passes: every
// value check still runs, so that the description names every violating field.
template <class Record>
void read_record(std::vector<std::string>& out, const std::string& prefix, const json::object& o,
                 Record& record) {
  // Reading must come first, as the check looks at what the record then holds. A
  // connect_timeout_seconds of "5" is noted once, as not a number: the field still holds 10, which
  // is within its range.
  ObjectReader(out, prefix, o).read(record);
  check(out, prefix, record);
}

// Hands the record back unchanged when it passes; nothing is clamped or corrected.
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

// The base class is initialised before the member, so join() reads the list before it is moved
// away.
ValidationError::ValidationError(std::vector<std::string> violations)
    : std::runtime_error(join(violations)), violations_(std::move(violations)) {}

// With a single record the prefix is empty, and messages carry the bare key.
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
  // The section prefix is needed to tell fields apart: both runtime and api have a
  // poll_interval_seconds.
  detail::for_each_field<AppSettings>([&](const auto& section) {
    check(violations, std::string(section.key) + ".", values.*section.member);
  });
  if (!violations.empty()) {
    throw ValidationError(std::move(violations));
  }
  return values;
}

bool violates_https_rule(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  // Too short to hold the scheme, so the rule does not apply; an empty url passes here. It also
  // keeps the loop below within the text.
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
  // The path, query and fragment go first, so that an '@' or ':' in them is not taken for part of
  // the host.
  host = host.substr(0, host.find_first_of("/?#"));
  // What precedes the last '@' is user information: in "localhost@elsewhere" the host is
  // "elsewhere", which is refused.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) {
    host = host.substr(at + 1);
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon + 1);
    // Only a port of digits is removed. "localhost:" and "localhost:80a" keep their tail, match
    // neither name and are refused.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
      host = host.substr(0, colon);
    }
  }
  // Unlike the scheme, the host is compared with its case, so "Localhost" is refused.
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
  detail::for_each_field<AppSettings>([&](const auto& entry) {
    // A bad section does not stop the loop, so faults in later sections are still gathered.
    if (const auto* o = section(violations, top, entry.key)) {
      read_record(violations, std::string(entry.key) + ".", *o, settings.*entry.member);
    }
  });
  if (!violations.empty()) {
    throw ValidationError(std::move(violations));
  }
  return settings;
}

// Missing members keep their defaults, so a result without an exception may still lack an address
// and not be configured.
BleSettings ble_settings_from_json(const json::value& value) {
  if (!value.is_object()) {
    throw ValidationError(
        {std::string("the display settings must be a JSON object, not ") + kind_of(value)});
  }
  std::vector<std::string> violations;
  BleSettings settings;
  read_record(violations, "", value.get_object(), settings);
  if (!violations.empty()) {
    throw ValidationError(std::move(violations));
  }
  return settings;
}

}  // namespace quavir_agent::config
