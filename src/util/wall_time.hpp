#pragma once

// Moments of the wall clock (seconds since the Unix epoch) in words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quavir_agent::util {

/// The moment in UTC, ISO 8601: "2026-12-18T15:00:00Z".
std::string utc_iso8601(std::int64_t seconds);

/// Today's `hh_mm` ("15:00", "9:30") in the local time zone, for a day that contains `now`; none,
/// with why not, when it cannot be read.
std::optional<std::int64_t> local_time_today(std::string_view hh_mm, std::int64_t now,
                                             std::string& why_not);

/// The moment in local time as a person reads it beside `now`: "15:00" on the same day, else
/// "2026-12-19 15:00".
std::string local_clock(std::int64_t seconds, std::int64_t now);

}  // namespace quavir_agent::util
