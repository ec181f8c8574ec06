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

}  // namespace
}  // namespace quavir_agent::util
