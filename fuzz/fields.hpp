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
      : _rest(reinterpret_cast<const char*>(data), size) {}

  /// The next field; empty once the input is used up.
  std::string_view next() {
    const auto end = _rest.find('\0');
    const auto field = _rest.substr(0, end);
    _rest = end == std::string_view::npos ? std::string_view() : _rest.substr(end + 1);
    return field;
  }
  bool done() const { return _rest.empty(); }

 private:
  std::string_view _rest;
};

}  // namespace quavir_agent::fuzz
