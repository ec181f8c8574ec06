#pragma once

#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace quavir_agent::config {

/// The settings file's text: the four records with every field in order, two-space indentation,
/// pure ASCII (\u escapes in lowercase hex), shortest round-trip numbers that keep ".0", and one
/// newline at the end. Lines end in `newline`. Throws std::invalid_argument for a number that is
/// not finite, which no file could read back.
std::string to_settings_text(const AppSettings& settings, std::string_view newline = "\n");

/// A text as a JSON string literal in the settings file's escaping.
std::string json_string(std::string_view text);

}  // namespace quavir_agent::config
