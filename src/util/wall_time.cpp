/*
 * Converts epoch seconds to UTC or local text, and a typed clock time back to epoch seconds. Both
 * local-time functions split a moment into calendar fields through one shared helper, so they
 * agree on which day it falls.
 */
#include "util/wall_time.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace quavir_agent::util {

std::string utc_iso8601(std::int64_t seconds) {
  const auto moment = static_cast<std::time_t>(seconds);
  std::tm parts{};
#if defined(_WIN32)
  gmtime_s(&parts, &moment);
#else
  gmtime_r(&moment, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

namespace {

std::tm local_parts(std::int64_t seconds) {
  const auto moment = static_cast<std::time_t>(seconds);
  std::tm parts{};
#if defined(_WIN32)
  localtime_s(&parts, &moment);
#else
  localtime_r(&moment, &parts);
#endif
  return parts;
}

}  // namespace

std::optional<std::int64_t> local_time_today(std::string_view hh_mm, std::int64_t now,
                                             std::string& why_not) {
  const auto colon = hh_mm.find(':');
  // Takes one or two digits, so the value stays at 99 or less before it is checked against `most`.
  auto digits = [](std::string_view part, int most) -> std::optional<int> {
    if (part.empty() || part.size() > 2) {
      return std::nullopt;
    }
    int value = 0;
    for (const char c : part) {
      // A negative char passed to isdigit is undefined behaviour, hence the cast.
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    return value <= most ? std::optional(value) : std::nullopt;
  };
  const auto hours =
      colon == std::string_view::npos ? std::nullopt : digits(hh_mm.substr(0, colon), 23);
  // Minutes need exactly two digits: "9:30" has size 4 and colon 1, giving 3, while "9:5" gives 2
  // and is refused.
  const auto minutes = colon == std::string_view::npos || hh_mm.size() - colon != 3
                           ? std::nullopt
                           : digits(hh_mm.substr(colon + 1), 59);
  if (!hours || !minutes) {
    why_not = "the time \"" + std::string(hh_mm) + "\" cannot be read (say HH:MM, such as 15:00)";
    return std::nullopt;
  }
  // The date comes from `now`, so the result can lie before `now`: 09:30 asked for at 15:00 is
  // this morning's.
  auto parts = local_parts(now);
  parts.tm_hour = *hours;
  parts.tm_min = *minutes;
  parts.tm_sec = 0;
  parts.tm_isdst = -1;  // whatever holds on that day at that time
  return static_cast<std::int64_t>(std::mktime(&parts));
}

std::string local_clock(std::int64_t seconds, std::int64_t now) {
  const auto parts = local_parts(seconds);
  const auto today = local_parts(now);
  char text[32];
  // The day of the year repeats annually, so the year must match too.
  const bool same_day = parts.tm_year == today.tm_year && parts.tm_yday == today.tm_yday;
  std::strftime(text, sizeof text, same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &parts);
  return text;
}

}  // namespace quavir_agent::util
