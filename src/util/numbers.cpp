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
  const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= -4 || point > 16) {
    return std::string(sci);
  }

  std::string sign;
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c == '-') {
      sign = "-";
    } else if (c != '.') {
      digits += c;
    }
  }
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  if (point >= count) {
    return sign + digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  }
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

}  // namespace quavir_agent::util
