/*
 * Merges the hardware's and the cloud's status into one display state, and words that state as a
 * line for people.
 */
#include "domain/display_state.hpp"

namespace quavir_agent::domain {

std::string_view to_string(StatusWord word) noexcept {
  switch (word) {
    case StatusWord::free:
      return "FREE";
    case StatusWord::busy:
      return "BUSY";
    case StatusWord::upcoming:
      return "UPCOMING";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "FREE";
}

DisplayState combine(bool hardware_busy, const std::optional<LiveStatus>& cloud) {
  if (hardware_busy) {
    return {StatusWord::busy, "BUSY"};
  }
  if (cloud && (cloud->busy || cloud->upcoming)) {
    const auto word = cloud->upcoming ? StatusWord::upcoming : StatusWord::busy;
    return {word, cloud->payload ? *cloud->payload : (cloud->busy ? "BUSY" : "FREE")};
  }
  // The defaults of DisplayState: free, with the text "FREE".
  return {};
}

std::string status_line(const DisplayState& state) {
  constexpr std::string_view prefix = "QUAVIR \u00b7 ";
  for (const auto word : {StatusWord::free, StatusWord::busy, StatusWord::upcoming}) {
    // The match is case-sensitive and tries each status word, not just the state's own: a busy
    // state with the text "FREE" gives "QUAVIR · FREE".
    if (state.text.starts_with(to_string(word))) {
      return std::string(prefix) + state.text;
    }
  }
  return std::string(prefix) + std::string(to_string(state.word)) + " \u00b7 " + state.text;
}

}  // namespace quavir_agent::domain
