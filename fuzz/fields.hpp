#pragma once

// Splits a fuzzer's input into fields: each field ends at a NUL byte (the last one at the end of
// the input), so that one flat input drives several parameters and the corpus stays readable.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quavir_agent::fuzz {

class Fields {
 public:
  Fields(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  /// The next field; empty once the input is used up.
  std::string_view next() {
    const auto end = rest_.find('\0');
    const auto field = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return field;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace quavir_agent::fuzz
