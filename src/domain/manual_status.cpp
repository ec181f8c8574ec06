/*
 * Checks a status set by hand, turns it into what the display shows and tells when it has ended.
 * parse_duration() reads a length of time in words, and manual_problem() checks the whole status,
 * leaving the text to text_problem(). Problems are returned as phrases for the person, and the
 * first one found is the one reported. The functions keep no state and take the current time as an
 * argument.
 */
#include "domain/manual_status.hpp"

#include <cctype>
#include <utility>

#include "util/utf8.hpp"

namespace quavir_agent::domain {

DisplayState display_state(const ManualStatus& manual) {
  // Any word other than busy shows as free, and the end time is not looked at here; has_ended()
  // answers that.
  if (manual.word == StatusWord::busy) {
    return {StatusWord::busy, manual.text.empty() ? std::string("BUSY") : manual.text};
  }
  return {StatusWord::free, "FREE"};
}

bool has_ended(const ManualStatus& manual, std::int64_t now_s) noexcept {
  // The end itself counts as over: with an end of 100, a status is still set at 99 and has ended
  // at 100. Without an end it does not run out.
  return manual.until_s && now_s >= *manual.until_s;
}

// Adds up number and unit pairs from left to right: "1h30m" gives 1 × 3600, then 30 × 60, in total
// 5400. `why_not` is written only when the result is none.
std::optional<std::int64_t> parse_duration(std::string_view words, std::string& why_not) {
  const std::string quoted = "\"" + std::string(words) + "\"";
  if (words.empty()) {
    why_not = "the duration is empty (say 90s, 30m, 1h or 1h30m)";
    return std::nullopt;
  }
  if (words.front() == '-') {
    why_not = "the duration " + quoted + " is negative";
    return std::nullopt;
  }
  std::int64_t total = 0;
  std::int64_t last_unit = 0;  // the units go from days down to seconds, each once
  std::size_t at = 0;
  while (at < words.size()) {
    std::int64_t number = 0;
    const std::size_t digits_from = at;
    // The cast matters because isdigit() is undefined for negative values, which a byte of a
    // non-ASCII character can be where char is signed.
    while (at < words.size() && std::isdigit(static_cast<unsigned char>(words[at]))) {
      number = number * 10 + (words[at] - '0');
      // Checked at each digit, so a long run of digits is refused before it can overflow, and the
      // product with the unit below stays small.
      if (number > LONGEST_MANUAL_S) {
        why_not = "the duration " + quoted + " is more than a week";
        return std::nullopt;
      }
      ++at;
    }
    // Refuses a unit without a number ("h") and a number without a unit ("30", or the end of
    // "1h30").
    if (at == digits_from || at == words.size()) {
      why_not = "the duration " + quoted + " cannot be read (say 90s, 30m, 1h or 1h30m)";
      return std::nullopt;
    }
    std::int64_t unit = 0;
    switch (words[at]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 24 * 3600;
        break;
      default:
        why_not = "the duration " + quoted + " cannot be read (say 90s, 30m, 1h or 1h30m)";
        return std::nullopt;
    }
    ++at;
    // Each unit must be smaller than the one before, which refuses both "30m1h" and "1h1h"; 0
    // means that no unit has been read yet.
    if (last_unit != 0 && unit >= last_unit) {
      why_not = "the duration " + quoted + " cannot be read (say 90s, 30m, 1h or 1h30m)";
      return std::nullopt;
    }
    last_unit = unit;
    total += number * unit;
    // The sum needs its own check, as each part may be within the limit: "6d" and "30h" are, but
    // "6d30h" is 626400 against 604800. "7d" is exactly the limit and passes.
    if (total > LONGEST_MANUAL_S) {
      why_not = "the duration " + quoted + " is more than a week";
      return std::nullopt;
    }
  }
  // "0m" or "0h0s" is well formed and gets this far.
  if (total == 0) {
    why_not = "the duration " + quoted + " is zero";
    return std::nullopt;
  }
  return total;
}

namespace {

// A character that leaves no mark of its own: a space, one of Unicode's default-ignorable code
// points (zero-width characters, variation selectors, fillers, format controls, tags), a mark
// that only combines with the character before it, a blank pattern.
bool leaves_no_mark(std::uint32_t point) {
  // Both ends of each pair are included. The whole table is searched, so the order of its rows
  // does not matter.
  constexpr std::pair<std::uint32_t, std::uint32_t> NO_MARK[] = {
      // spaces
      {0x0020, 0x0020},
      {0x00A0, 0x00A0},
      {0x1680, 0x1680},
      {0x2000, 0x200A},
      {0x202F, 0x202F},
      {0x205F, 0x205F},
      {0x3000, 0x3000},
      {0x2800, 0x2800},
      // default ignorable
      {0x00AD, 0x00AD},
      {0x034F, 0x034F},
      {0x061C, 0x061C},
      {0x115F, 0x1160},
      {0x17B4, 0x17B5},
      {0x180B, 0x180F},
      {0x200B, 0x200F},
      {0x202A, 0x202E},
      {0x2060, 0x206F},
      {0x3164, 0x3164},
      {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},
      {0xFFF0, 0xFFF8},
      {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
      // other format controls that show nothing by themselves
      {0xFFF9, 0xFFFB},
      {0x13430, 0x1343F},
      // combining marks
      {0x0300, 0x036F},
      {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF},
      {0x20D0, 0x20FF},
      {0xFE20, 0xFE2F},
  };
  for (const auto& [first, last] : NO_MARK) {
    if (point >= first && point <= last) {
      return true;
    }
  }
  return false;
}

// Something of the (valid UTF-8) text shows on the display.
bool has_visible(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t point = 0;
    const auto length = util::decode_utf8(text, at, point);
    if (length == 0) {
      // Stopping here also prevents an endless loop, since a length of 0 would not move `at`
      // forward. text_problem() has already refused such bytes before it calls this.
      return true;
    }
    if (!leaves_no_mark(point)) {
      return true;
    }
    at += length;
  }
  return false;
}

}  // namespace

// Looks at each character first, then at the text as a whole. An empty text passes every check,
// because it stands for the status word.
std::optional<std::string> text_problem(std::string_view text, std::size_t limit) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t point = 0;
    const auto length = util::decode_utf8(text, at, point);
    if (length == 0) {
      return "the text is not valid UTF-8";
    }
    // C0 and C1 controls and DEL; the line and paragraph separators; the invisible marks that
    // turn the direction of the text or hide in it (a status line read backwards).
    if (point < 0x20 || (point >= 0x7F && point < 0xA0)) {
      return "the text has a control character";
    }
    if (point == 0x2028 || point == 0x2029) {
      return "the text has a line or paragraph separator";
    }
    // The mask drops the lowest bit and the plane, so it catches the last two code points of every
    // plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE) {
      return "the text has a noncharacter";
    }
    if (point == 0x061C || point == 0x200E || point == 0x200F ||
        (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
        point == 0xFEFF) {
      return "the text has an invisible direction or formatting mark";
    }
    at += length;
  }
  if (!text.empty() && text.find_first_not_of(' ') == std::string_view::npos) {
    return "the text is blank";
  }
  // Catches what the test for plain spaces lets through, such as a text made only of no-break
  // spaces or of combining marks.
  if (!text.empty() && !has_visible(text)) {
    return "the text has nothing visible";
  }
  // The limit counts UTF-8 bytes, not characters: "é" as one code point takes two.
  if (text.size() > limit) {
    return "the text has " + std::to_string(text.size()) + " bytes, more than the display takes (" +
           std::to_string(limit) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> manual_problem(const ManualStatus& manual, std::int64_t now_s,
                                          std::size_t limit) {
  // The type also allows upcoming, which is refused here.
  if (manual.word != StatusWord::busy && manual.word != StatusWord::free) {
    return "a status set by hand is busy or free";
  }
  if (manual.word == StatusWord::free && !manual.text.empty()) {
    return "a text goes with busy only";
  }
  if (auto problem = text_problem(manual.text, limit)) {
    return problem;
  }
  // Uses the same boundary as has_ended(), so a status accepted at `now_s` has not already ended
  // at that moment.
  if (manual.until_s && *manual.until_s <= now_s) {
    return "its end has already passed";
  }
  // An end exactly a week away is accepted: with `now_s` at 1000, the latest is 605800.
  if (manual.until_s && *manual.until_s - now_s > LONGEST_MANUAL_S) {
    return "its end is more than a week away";
  }
  return std::nullopt;
}

}  // namespace quavir_agent::domain
