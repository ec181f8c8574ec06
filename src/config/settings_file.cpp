/*
 * Writes settings as JSON text in the order of the field tables, indented by two spaces per level
 * and with the caller's newline. to_settings_text drives one Writer: it opens the root, then
 * opens, fills and closes each section, closes the root and calls finish() last. The Writer tracks
 * its depth and whether the current object already has a member, which decides the commas. The
 * value rules are not checked here, but a duration that is not finite throws.
 */
#include "config/settings_file.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "config/settings_fields.hpp"
#include "util/numbers.hpp"
#include "util/utf8.hpp"

namespace quavir_agent::config {
namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += hex[(unit >> shift) & 0xF];
  }
}

// The generalised UTF-8 form of a surrogate code point (ED A0..BF 80..BF).
bool is_surrogate_sequence(std::string_view text, std::size_t i) {
  // Keeps the reads of the two following bytes within the text.
  if (i + 3 > text.size()) {
    return false;
  }
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  return b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80;
}

// Writes objects member by member with the file's layout.
class Writer {
 public:
  // Only a view is kept, so the newline's text must outlive the writer.
  explicit Writer(std::string_view newline) : newline_(newline) {}

  // The key and comma belong to the enclosing object, so they are written before first_ and depth_
  // change for the new one. The root has no key.
  void open(std::string_view key = {}) {
    start_member(key);
    out_ += '{';
    first_ = true;
    ++depth_;
  }
  // The unnamed parameter is the field's full name, which only the duration overload uses; the
  // others accept it so that fields() can call them alike.
  void write(std::string_view key, const std::string&, const std::string& value) {
    member(key, json_string(value));
  }
  void write(std::string_view key, const std::string&, const std::optional<std::string>& value) {
    member(key, value ? json_string(*value) : "null");
  }
  void write(std::string_view key, const std::string&, bool value) {
    member(key, value ? "true" : "false");
  }
  void write(std::string_view key, const std::string& name, util::Seconds value) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value.count())) {
      throw std::invalid_argument("cannot save " + name + ": not a finite number");
    }
    member(key, util::format_real(value.count()));
  }
  void write(std::string_view key, const std::string&, const std::vector<std::string>& values) {
    start_member(key);
    out_ += '[';
    ++depth_;
    for (std::size_t i = 0; i < values.size(); ++i) {
      out_ += i == 0 ? "" : ",";
      out_ += newline_;
      indent();
      out_ += json_string(values[i]);
    }
    --depth_;
    // An empty list stays on one line as [].
    if (!values.empty()) {
      out_ += newline_;
      indent();
    }
    out_ += ']';
  }
  // Every field of `record` in its table's order; `prefix` names the record in errors.
  template <class Record>
  void fields(const std::string& prefix, const Record& record) {
    detail::for_each_field<Record>([&](const auto& field) {
      const auto& value = record.*field.member;
      // The first branch takes texts and lists, the second optionals; booleans and durations are
      // written regardless. An unset offline_payload is left out, but one set to an empty text is
      // written, as the two mean different things. An unset service_uuid lacks the flag and is
      // written as null.
      if constexpr (requires {
                      value.empty();
                      field.omitted_when_empty;
                    }) {
        if (field.omitted_when_empty && value.empty()) {
          return;
        }
      } else if constexpr (requires {
                             value.has_value();
                             field.omitted_when_empty;
                           }) {
        if (field.omitted_when_empty && !value.has_value()) {
          return;
        }
      }
      write(field.key, prefix + std::string(field.key), value);
    });
  }
  void close() {
    --depth_;
    out_ += newline_;
    indent();
    out_ += '}';
    // The closed object is itself a member of its parent, so the next sibling needs a comma.
    first_ = false;
  }
  // Moves the text out, so nothing may be written afterwards.
  std::string finish() {
    out_ += newline_;
    return std::move(out_);
  }

 private:
  void member(std::string_view key, std::string_view value) {
    start_member(key);
    out_ += value;
  }
  void start_member(std::string_view key) {
    if (depth_ == 0) {
      return;
    }
    if (!first_) {
      out_ += ',';
    }
    first_ = false;
    out_ += newline_;
    indent();
    out_ += json_string(key);
    out_ += ": ";
  }
  void indent() { out_.append(static_cast<std::size_t>(depth_) * 2, ' '); }

  std::string_view newline_;
  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = util::decode_utf8(text, i, cp);
    if (len == 0 && is_surrogate_sequence(text, i)) {
      // A lone surrogate that the file held as a \u escape: written back the same way.
      cp = (0xDu << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    } else if (len == 0) {
      cp = 0xFFFD;  // a byte that is not UTF-8 cannot be kept; mark it
      len = 1;
    }
    // Must come before the switch, whose cases continue a loop that has no step of its own.
    i += len;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
  return out;
}

std::string to_settings_text(const AppSettings& s, std::string_view newline) {
  Writer w(newline);
  w.open();
  detail::for_each_field<AppSettings>([&](const auto& section) {
    w.open(section.key);
    w.fields(std::string(section.key) + ".", s.*section.member);
    w.close();
  });
  w.close();
  return w.finish();
}

}  // namespace quavir_agent::config
