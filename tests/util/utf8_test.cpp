#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace quavir_agent::util {
namespace {

// Each case as Python's bytes.decode("utf-8", "replace") reads it.
TEST(Utf8Lossy, EachInvalidSequenceBecomesOneReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"\xE2\x82", R},  // a sequence cut short
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xF0\x9F\x98x", R + "x"},
      {"\xED\xA0\x80", R + R + R},  // a surrogate: its second byte is already wrong
      {"\xC0\xAF", R + R},          // an overlong form
      {"\xE0\x80\xAF", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"", ""},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(decode_utf8_lossy(bytes), text) << ::testing::PrintToString(bytes);
  }
}

// What a hostile text would do to a terminal is shown, never done.
TEST(Printable, ControlsAndInvalidBytesAreEscapedTheRestKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"In a meeting", "In a meeting"},
      {"Caf\xC3\xA9 \xE2\x80\x94 1:1", "Caf\xC3\xA9 \xE2\x80\x94 1:1"},
      {"\x1B]0;owned\x07", "\\x1b]0;owned\\x07"},  // retitles the window
      {"\x1B[2J", "\\x1b[2J"},                     // clears the screen
      {"ok\r\n2026-12-16 WARNING forged", "ok\\r\\n2026-12-16 WARNING forged"},
      {"a\tb\x7F", "a\\tb\\x7f"},
      {"\xC2\x9B"
       "31m",
       "\\u009b31m"},  // the one-character CSI of C1
      {"\xFF\xC0\xAF", "\\xff\\xc0\\xaf"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\xE2\x80\xAE"
       "gnp.exe",
       "\\u202egnp.exe"},  // read backwards
      {"a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},  // a line separator
      {"\xD8\x9C"
       "x",
       "\\u061cx"},  // the Arabic letter mark
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(printable(text), shown) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace quavir_agent::util
