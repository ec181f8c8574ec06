/*
 * Checks a status that a person sets by hand: reading its duration, turning down what cannot be
 * set, and showing it until its end. The first two are tables that compare just a part of the
 * message, so the words around that part may change. Times are plain seconds handed in by the
 * tests, which read no clock.
 */
#include "domain/manual_status.hpp"

#include <gtest/gtest.h>

namespace quavir_agent::domain {
namespace {

// A duration is a row of whole numbers, each with its unit, from the largest unit to the smallest
// and none twice. So 1h30m is 3600 + 1800 = 5400, while 30m1h and 1h1h cannot be read. Exactly 7d
// is still accepted and 7d1s is not. The number of twenty digits does not fit in 64 bits, and must
// be refused as too long instead of wrapping round.
TEST(ManualStatus, DurationsInThePersonsWords) {
  struct Case {
    std::string_view words;
    std::optional<std::int64_t> seconds;
    std::string_view why;  // a part of why not
  };
  const Case cases[] = {
      {"90s", 90, ""},
      {"30m", 1800, ""},
      {"1h", 3600, ""},
      {"1h30m", 5400, ""},
      {"7d", 7 * 86400, ""},
      {"", std::nullopt, "empty"},
      {"0m", std::nullopt, "zero"},
      {"-5m", std::nullopt, "negative"},
      {"30m1h", std::nullopt, "cannot be read"},
      {"1h1h", std::nullopt, "cannot be read"},
      {"2d3h4m5s", 2 * 86400 + 3 * 3600 + 4 * 60 + 5, ""},
      {"30", std::nullopt, "cannot be read"},
      {"m", std::nullopt, "cannot be read"},
      {"30 m", std::nullopt, "cannot be read"},
      {"1.5h", std::nullopt, "cannot be read"},
      {"30x", std::nullopt, "cannot be read"},
      {"7d1s", std::nullopt, "more than a week"},
      {"99999999999999999999s", std::nullopt, "more than a week"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::string why;
    EXPECT_EQ(parse_duration(c.words, why), c.seconds);
    // Rows that give a duration leave the message unchecked.
    if (!c.why.empty()) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

// An end must lie after NOW: NOW itself has already passed, and one second beyond LONGEST_MANUAL_S
// is too far. A text goes with busy alone, and upcoming cannot be set by hand.
TEST(ManualStatus, WhatCannotBeSet) {
  constexpr std::int64_t NOW = 1'800'000'000;
  struct Case {
    ManualStatus manual;
    std::string_view why;  // a part of why not; empty: it can be set
  };
  // Some texts are split into two literals because a hex escape takes in all the hex digits that
  // follow it: the d of drow and the B of Back would otherwise become part of the escape before
  // them.
  const Case cases[] = {
      {{StatusWord::busy, "Focus time", NOW + 1800}, ""},
      {{StatusWord::busy, "Zurück um 3 · ☕", std::nullopt}, ""},
      {{StatusWord::free, "", NOW + 60}, ""},
      {{StatusWord::upcoming, "", std::nullopt}, "busy or free"},
      {{StatusWord::free, "Lunch", std::nullopt}, "busy only"},
      {{StatusWord::busy, "Back\nsoon", std::nullopt}, "control character"},
      {{StatusWord::busy, "Back\x7f", std::nullopt}, "control character"},
      {{StatusWord::busy, "\xc2\x85", std::nullopt}, "control character"},  // NEL
      {{StatusWord::busy, "\xe2\x80\xa8", std::nullopt}, "line or paragraph separator"},
      {{StatusWord::busy,
        "\xe2\x80\xae"
        "drow",
        std::nullopt},
       "invisible direction"},  // RLO
      {{StatusWord::busy,
        "\xef\xbb\xbf"
        "Back",
        std::nullopt},
       "invisible direction"},  // BOM
      {{StatusWord::busy, "   ", std::nullopt}, "blank"},
      {{StatusWord::busy, "\xe2\x80\x8b", std::nullopt}, "nothing visible"},  // zero width space
      {{StatusWord::busy, "\xcc\x81\xcc\x82", std::nullopt}, "nothing visible"},  // marks alone
      {{StatusWord::busy, " \xc2\xa0\xe3\x80\x80\xe2\x81\xa0", std::nullopt},
       "nothing visible"},  // spaces, a word joiner
      {{StatusWord::busy, "\xf3\xa0\x80\x81", std::nullopt}, "nothing visible"},  // a tag
      {{StatusWord::busy, "\xe1\xa0\x8f\xe1\x9e\xb4\xef\xbf\xb9\xe2\xa0\x80", std::nullopt},
       "nothing visible"},  // a variation selector, a Khmer vowel, an annotation, a blank pattern
      {{StatusWord::busy, "\xf0\x9d\x85\xb3\xf0\x9b\xb2\xa0\xf3\xa0\xbf\xbf", std::nullopt},
       "nothing visible"},  // musical and shorthand format controls, an unassigned ignorable
      {{StatusWord::busy, "\xd8\x9c", std::nullopt}, "invisible direction"},  // Arabic letter mark
      {{StatusWord::busy, "a\xef\xbf\xbe", std::nullopt}, "noncharacter"},    // U+FFFE
      {{StatusWord::busy, "a\xf4\x8f\xbf\xbf", std::nullopt}, "noncharacter"},  // U+10FFFF
      {{StatusWord::busy, "a\xef\xb7\x90", std::nullopt}, "noncharacter"},      // U+FDD0
      {{StatusWord::busy, "e\xcc\x81", std::nullopt}, ""},         // a mark on a letter
      {{StatusWord::busy, "\xe2\x80\x8b!", std::nullopt}, ""},     // something shows
      {{StatusWord::busy, "\xf0\x9f\x8e\xa7", std::nullopt}, ""},  // an emoji
      {{StatusWord::busy, "\xff", std::nullopt}, "not valid UTF-8"},
      {{StatusWord::busy, "\xc0\xaf", std::nullopt}, "not valid UTF-8"},      // overlong
      {{StatusWord::busy, "\xed\xa0\x80", std::nullopt}, "not valid UTF-8"},  // a surrogate
      {{StatusWord::busy, "caf\xc3", std::nullopt}, "not valid UTF-8"},       // cut short
      {{StatusWord::busy, std::string(21, 'a'), std::nullopt}, "more than the display takes (20)"},
      {{StatusWord::busy, "", NOW}, "already passed"},
      {{StatusWord::busy, "", NOW + LONGEST_MANUAL_S + 1}, "more than a week"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manual.text);
    const auto problem = manual_problem(c.manual, NOW, 20);
    if (c.why.empty()) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      // Ends the case when there is no problem, since the message is dereferenced next.
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->find(c.why), std::string::npos) << *problem;
    }
  }
}

// An empty text stands for the status word in capitals; a given text is shown as it is.
TEST(ManualStatus, TheDisplayShowsTheWordOrThePersonsTextUntilItEnds) {
  EXPECT_EQ(display_state({StatusWord::busy, "", std::nullopt}),
            (DisplayState{StatusWord::busy, "BUSY"}));
  EXPECT_EQ(display_state({StatusWord::busy, "Back at 3", std::nullopt}),
            (DisplayState{StatusWord::busy, "Back at 3"}));
  EXPECT_EQ(display_state({StatusWord::free, "", std::nullopt}),
            (DisplayState{StatusWord::free, "FREE"}));
  // The end itself no longer belongs to the status: with an end of 100 it still holds at 99 and is
  // over at 100. Without an end it is not over even at a very late time.
  const ManualStatus timed{StatusWord::busy, "", 100};
  EXPECT_FALSE(has_ended(timed, 99));
  EXPECT_TRUE(has_ended(timed, 100));
  EXPECT_FALSE(has_ended({StatusWord::busy, "", std::nullopt}, 1'000'000'000'000));
}

}  // namespace
}  // namespace quavir_agent::domain
