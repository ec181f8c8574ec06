#include "config/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

namespace quavir_agent::config {
namespace json = boost::json;
namespace {

constexpr std::size_t MAX_DEPTH = 10000;

// Builds the value as Boost's own parser does, but reads every real number from its text with
// std::from_chars: Boost 1.81 rounds about one in ten long decimals one unit in the last place
// off, so a file would not read back what was written.
struct ExactHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // the parts of a number split across writes

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    double exact = 0.0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
    if (ec == std::errc() && end == number.data() + number.size()) {
      d = exact;
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) {
    return std::nullopt;
  }
  std::uint32_t unit = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
  if (ec != std::errc() || end != text.data() + at + 4) {
    return std::nullopt;
  }
  return unit;
}

// Rewrites each \u escape of a lone surrogate inside a string into the surrogate's three bytes,
// which Boost then takes as they are. Gives nullopt when there is none (the common case).
std::optional<std::string> keep_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      continue;
    }
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    const auto unit = hex4(text, i + 2);
    if (!unit) {
      continue;  // Boost reports the bad escape
    }
    std::size_t length = 6;
    bool lone = false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto next = text.substr(i + 6, 2) == "\\u" ? hex4(text, i + 8) : std::nullopt;
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        length = 12;  // a proper pair
      } else {
        lone = true;
      }
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      if (!out) {
        out.emplace();
        out->reserve(text.size());
      }
      out->append(text.substr(copied, i - copied));
      out->push_back(static_cast<char>(0xE0 | (*unit >> 12)));
      out->push_back(static_cast<char>(0x80 | ((*unit >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (*unit & 0x3F)));
      copied = i + length;
    }
    i += length - 1;
  }
  if (out) {
    out->append(text.substr(copied));
  }
  return out;
}

std::string position(std::string_view text, std::size_t offset) {
  const auto upto = text.substr(0, std::min(offset, text.size()));
  const auto line = 1 + std::count(upto.begin(), upto.end(), '\n');
  const auto last_newline = upto.rfind('\n');
  const auto column =
      1 + (last_newline == std::string_view::npos ? upto.size() : upto.size() - last_newline - 1);
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

json::value parse_json(std::string_view text) {
  const auto rewritten = keep_lone_surrogates(text);
  const std::string_view input = rewritten ? std::string_view(*rewritten) : text;

  json::parse_options options;
  options.max_depth = MAX_DEPTH;
  // The caller has checked that the bytes are strict UTF-8; only the surrogates written above
  // are not, and they must pass.
  options.allow_invalid_utf8 = rewritten.has_value();
  json::basic_parser<ExactHandler> parser(options);
  parser.handler().st.reset();
  json::error_code ec;
  const auto consumed = parser.write_some(false, input.data(), input.size(), ec);
  if (ec) {
    // Offsets past a rewritten surrogate are off by three bytes at most per surrogate; the line
    // is right.
    throw JsonSyntaxError("not valid JSON (" + ec.message() + " at " + position(input, consumed) +
                          ")");
  }
  if (consumed < input.size()) {
    throw JsonSyntaxError("not valid JSON (unexpected data after the JSON value at " +
                          position(input, consumed) + ")");
  }
  return parser.handler().st.release();
}

}  // namespace quavir_agent::config
