/*
 * Checks conversions between epoch seconds and written times against a fixed noon instead of the
 * running clock. LocalZone swaps the process-wide TZ for the length of a scope, so the local
 * results do not depend on the machine's own zone.
 */
#include "util/wall_time.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace quavir_agent::util {
namespace {

// The local time zone for a test, and back.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) {
      // Copied, because the setenv below may invalidate the pointer that getenv returned.
      was_ = was;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (was_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", was_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string was_;
};

constexpr std::int64_t NOON_UTC = 1'800'000'000 + 4 * 3600;  // 2027-01-15 12:00:00 UTC

TEST(WallTime, MomentsInWords) {
  EXPECT_EQ(utc_iso8601(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_iso8601(NOON_UTC), "2027-01-15T12:00:00Z");
  LocalZone zone("CET-1");  // an hour east of UTC, no summer time
  // Noon UTC is 13:00 here; the date is added only when the moment falls on another local day.
  EXPECT_EQ(local_clock(NOON_UTC + 3600, NOON_UTC), "14:00");
  EXPECT_EQ(local_clock(NOON_UTC + 86400, NOON_UTC), "2027-01-16 13:00");
}

TEST(WallTime, ATimeOfTodayInTheLocalZone) {
  LocalZone zone("CET-1");
  struct Case {
    const char* words;
    std::optional<std::int64_t> at;
  };
  // Counted from 13:00 local time, 9:30 lies three and a half hours back: a time already past
  // still means today, not tomorrow.
  const Case cases[] = {
      {"15:00", NOON_UTC + 2 * 3600},
      {"9:30", NOON_UTC - 3 * 3600 - 1800},
      {"00:00", NOON_UTC - 13 * 3600},
      {"23:59", NOON_UTC + 10 * 3600 + 59 * 60},
      {"24:00", std::nullopt},
      {"15:60", std::nullopt},
      {"15", std::nullopt},
      {"15:0", std::nullopt},
      {"3pm", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::string why;
    EXPECT_EQ(local_time_today(c.words, NOON_UTC, why), c.at);
    // A reason is given exactly when no time is returned.
    EXPECT_EQ(why.empty(), c.at.has_value()) << why;
  }
}

}  // namespace
}  // namespace quavir_agent::util
