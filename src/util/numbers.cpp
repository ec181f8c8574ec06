/*
 * Turns a double into text by taking the shortest round-trip digits in scientific form and moving
 * the decimal point itself, which leaves the choice between plain and exponent form to this code.
 */
#include "util/numbers.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace quavir_agent::util {

std::string format_real(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX".
  std::array<char, 64> buf{};
  const auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(result.ptr - buf.data()));
  const auto e_pos = sci.find('e');
  auto exponent_text = sci.substr(e_pos + 1);
  if (exponent_text.front() == '+') {
    exponent_text.remove_prefix(1);  // from_chars takes no plus sign
  }
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  // 0.0001 is 1e-04, so point is -3 and it stays plain; 1e-05 gives -4 and 1e+16 gives 17, and
  // both keep the exponent.
  if (point <= -4 || point > 16) {
    return std::string(sci);
  }

  std::string out;
  out.reserve(32);
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    // 1.2e-04 has point -3: "0.", three zeros, then "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // 1.5e+03 has point 4 and two digits: "15", two zeros, then ".0".
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace quavir_agent::util
