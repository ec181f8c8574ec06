#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quavir_agent::config {

/// Text that is not one valid JSON value. The message says what and where (line, column).
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Parses one JSON value from UTF-8 `text` the way common JSON readers do: numbers correctly
/// rounded to the nearest double, nesting as deep as 10,000 levels, and a lone UTF-16 surrogate
/// escape ("\ud83d") kept as that code point, held in the string as its three-byte generalised
/// UTF-8 form (which json_string writes back as the same escape). Throws JsonSyntaxError.
boost::json::value parse_json(std::string_view text);

}  // namespace quavir_agent::config
