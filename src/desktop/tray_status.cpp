#include "desktop/tray_status.hpp"

namespace quavir_agent::desktop {
namespace {

constexpr std::string_view SEPARATOR = " · ";
constexpr std::string_view SPACE = " \t\n\r\f\v";

std::string_view strip(std::string_view text) {
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

}  // namespace

std::string_view status_from_payload(std::string_view text) {
  for (std::size_t start = 0;;) {
    const auto end = text.find(SEPARATOR, start);
    const auto segment =
        strip(text.substr(start, end == std::string_view::npos ? end : end - start));
    for (const auto& entry : STATUS_COLOURS) {
      if (segment == entry.word) {
        return entry.word;
      }
    }
    if (end == std::string_view::npos) {
      return "OFFLINE";
    }
    start = end + SEPARATOR.size();
  }
}

Rgb colour_of(std::string_view word) {
  for (const auto& entry : STATUS_COLOURS) {
    if (entry.word == word) {
      return entry.colour;
    }
  }
  return STATUS_COLOURS.back().colour;
}

}  // namespace quavir_agent::desktop
