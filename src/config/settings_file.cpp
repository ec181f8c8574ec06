#include "config/settings_file.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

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
  if (i + 3 > text.size()) {
    return false;
  }
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  return b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80;
}

std::string number(double value, const char* field) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(std::string("cannot save ") + field + ": not a finite number");
  }
  return util::format_real(value);
}

std::string boolean(bool value) {
  return value ? "true" : "false";
}

std::string optional_string(const std::optional<std::string>& value) {
  return value ? json_string(*value) : "null";
}

// Writes objects member by member with the file's layout.
class Writer {
 public:
  explicit Writer(std::string_view newline) : newline_(newline) {}

  void open(std::string_view key = {}) {
    start_member(key);
    out_ += '{';
    first_ = true;
    ++depth_;
  }
  void member(std::string_view key, const std::string& value) {
    start_member(key);
    out_ += value;
  }
  void list(std::string_view key, const std::vector<std::string>& values) {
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
    if (!values.empty()) {
      out_ += newline_;
      indent();
    }
    out_ += ']';
  }
  void close() {
    --depth_;
    out_ += newline_;
    indent();
    out_ += '}';
    first_ = false;
  }
  std::string finish() {
    out_ += newline_;
    return std::move(out_);
  }

 private:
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
  w.open("ble");
  w.member("device_address", json_string(s.ble.device_address));
  w.member("characteristic_uuid", json_string(s.ble.characteristic_uuid));
  w.member("service_uuid", optional_string(s.ble.service_uuid));
  w.member("payload_encoding", json_string(s.ble.payload_encoding));
  w.member("busy_payload", json_string(s.ble.busy_payload));
  w.member("free_payload", json_string(s.ble.free_payload));
  w.member("write_with_response", boolean(s.ble.write_with_response));
  w.member("connect_timeout_seconds",
           number(s.ble.connect_timeout_seconds, "ble.connect_timeout_seconds"));
  w.close();
  w.open("runtime");
  w.member("auto_connect_on_start", boolean(s.runtime.auto_connect_on_start));
  w.member("poll_interval_seconds",
           number(s.runtime.poll_interval_seconds, "runtime.poll_interval_seconds"));
  // Only when set, so that the files of everybody else keep their layout.
  if (!s.runtime.ignored_applications.empty()) {
    w.list("ignored_applications", s.runtime.ignored_applications);
  }
  w.close();
  w.open("api");
  w.member("url", json_string(s.api.url));
  w.member("token", json_string(s.api.token));
  w.member("poll_interval_seconds",
           number(s.api.poll_interval_seconds, "api.poll_interval_seconds"));
  w.close();
  w.open("telemetry");
  w.member("enabled", boolean(s.telemetry.enabled));
  w.member("endpoint", optional_string(s.telemetry.endpoint));
  w.close();
  w.close();
  return w.finish();
}

}  // namespace quavir_agent::config
