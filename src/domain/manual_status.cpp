#include "domain/manual_status.hpp"

#include <cctype>

#include "util/utf8.hpp"

namespace quavir_agent::domain {

DisplayState display_state(const ManualStatus& manual) {
  if (manual.word == StatusWord::busy) {
    return {StatusWord::busy, manual.text.empty() ? std::string("BUSY") : manual.text};
  }
  return {StatusWord::free, "FREE"};
}

bool has_ended(const ManualStatus& manual, std::int64_t now_s) noexcept {
  return manual.until_s && now_s >= *manual.until_s;
}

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
    while (at < words.size() && std::isdigit(static_cast<unsigned char>(words[at]))) {
      number = number * 10 + (words[at] - '0');
      if (number > LONGEST_MANUAL_S) {
        why_not = "the duration " + quoted + " is more than a week";
        return std::nullopt;
      }
      ++at;
    }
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
    if (last_unit != 0 && unit >= last_unit) {
      why_not = "the duration " + quoted + " cannot be read (say 90s, 30m, 1h or 1h30m)";
      return std::nullopt;
    }
    last_unit = unit;
    total += number * unit;
    if (total > LONGEST_MANUAL_S) {
      why_not = "the duration " + quoted + " is more than a week";
      return std::nullopt;
    }
  }
  if (total == 0) {
    why_not = "the duration " + quoted + " is zero";
    return std::nullopt;
  }
  return total;
}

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
    if (point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
        (point >= 0x2066 && point <= 0x2069) || point == 0xFEFF) {
      return "the text has an invisible direction or formatting mark";
    }
    at += length;
  }
  if (!text.empty() && text.find_first_not_of(' ') == std::string_view::npos) {
    return "the text is blank";
  }
  if (text.size() > limit) {
    return "the text has " + std::to_string(text.size()) + " bytes, more than the display takes (" +
           std::to_string(limit) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> manual_problem(const ManualStatus& manual, std::int64_t now_s,
                                          std::size_t limit) {
  if (manual.word != StatusWord::busy && manual.word != StatusWord::free) {
    return "a status set by hand is busy or free";
  }
  if (manual.word == StatusWord::free && !manual.text.empty()) {
    return "a text goes with busy only";
  }
  if (auto problem = text_problem(manual.text, limit)) {
    return problem;
  }
  if (manual.until_s && *manual.until_s <= now_s) {
    return "its end has already passed";
  }
  if (manual.until_s && *manual.until_s - now_s > LONGEST_MANUAL_S) {
    return "its end is more than a week away";
  }
  return std::nullopt;
}

}  // namespace quavir_agent::domain
