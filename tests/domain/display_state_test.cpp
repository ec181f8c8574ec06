/*
 * Checks, with two tables, how the hardware state and an optional cloud status become the word and
 * text on the display, and how that pair is written as one line.
 */
#include "domain/display_state.hpp"

#include <gtest/gtest.h>

namespace quavir_agent::domain {
namespace {

// Busy hardware wins over the cloud status. After that the second flag wins over the first, so
// with both set the result is upcoming. A missing text becomes BUSY or, for upcoming, FREE; with
// neither flag set the text is dropped.
TEST(DisplayState, TheCombinedRule) {
  struct Case {
    bool hardware_busy;
    std::optional<LiveStatus> cloud;
    DisplayState state;
  };
  const Case cases[] = {
      {false, std::nullopt, {StatusWord::free, "FREE"}},
      {true, std::nullopt, {StatusWord::busy, "BUSY"}},
      {true, LiveStatus{false, true, "Standup"}, {StatusWord::busy, "BUSY"}},  // hardware wins
      {false, LiveStatus{true, false, "In a meeting"}, {StatusWord::busy, "In a meeting"}},
      {false, LiveStatus{true, false, std::nullopt}, {StatusWord::busy, "BUSY"}},
      {false,
       LiveStatus{false, true, "Standup in 5 min"},
       {StatusWord::upcoming, "Standup in 5 min"}},
      {false, LiveStatus{false, true, std::nullopt}, {StatusWord::upcoming, "FREE"}},
      {false, LiveStatus{true, true, "Standup"}, {StatusWord::upcoming, "Standup"}},
      {false, LiveStatus{false, false, "ignored"}, {StatusWord::free, "FREE"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combine(c.hardware_busy, c.cloud), c.state) << c.state.text;
  }
}

// A text that already has the word in capitals, such as BUSY or BUSY – call, stands alone. Others
// get the word before them, even an empty one.
TEST(DisplayState, TheLineBesideTheDisplay) {
  const std::pair<DisplayState, const char*> cases[] = {
      {{StatusWord::free, "FREE"}, "QUAVIR · FREE"},
      {{StatusWord::busy, "BUSY"}, "QUAVIR · BUSY"},
      {{StatusWord::busy, "In a meeting"}, "QUAVIR · BUSY · In a meeting"},
      {{StatusWord::upcoming, "Standup in 5 min"}, "QUAVIR · UPCOMING · Standup in 5 min"},
      {{StatusWord::busy, "BUSY \u2013 call"}, "QUAVIR · BUSY \u2013 call"},  // its own form
      {{StatusWord::upcoming, "FREE"}, "QUAVIR · FREE"},
      {{StatusWord::busy, "busy"}, "QUAVIR · BUSY · busy"},  // letter case counts
      {{StatusWord::busy, ""}, "QUAVIR · BUSY · "},
  };
  for (const auto& [state, line] : cases) {
    EXPECT_EQ(status_line(state), line) << state.text;
  }
}

}  // namespace
}  // namespace quavir_agent::domain
