/*
 * Checks the layout, level filtering and destination of log lines in three ways: by formatting one
 * message directly, by capturing output in a string stream, and by pointing standard error at a
 * temporary file. The logging setup, the environment and descriptor 2 belong to the whole process,
 * so the tests that change them set them again before they end.
 */
#include "log/logging.hpp"

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace quavir_agent::log {
namespace {

// Runs the test in UTC so that local time is predictable.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because a later setenv may invalidate getenv's pointer. An unset TZ is
    // kept as nullopt, so that TearDown can tell it from an empty one.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // The C library may keep using the old zone until tzset reads the variable again.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Formats a hand-made message with a chosen time, without logger or sink, so that the whole line
// can be compared. The message only views name and text, which must outlive the call.
std::string format_at(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                      std::string_view name, std::string_view text) {
  spdlog::details::log_msg msg(when, spdlog::source_loc{}, name, level, text);
  spdlog::memory_buf_t out;
  make_line_formatter()->format(msg, out);
  return fmt::to_string(out);
}

using LineFormat = UtcZone;

TEST_F(LineFormat, FourFieldsWithMillisecondsAfterAComma) {
  // 2026-12-15 02:10:56.007 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797300656)) +
                    std::chrono::milliseconds(7);
  EXPECT_EQ(format_at(when, spdlog::level::info, "quavir_agent.ble.client", "Connected to AA:BB"),
            "2026-12-15 02:10:56,007 INFO quavir_agent.ble.client Connected to AA:BB\n");
}

TEST_F(LineFormat, LevelNames) {
  // 1970 had 365 days, so this is midnight on 1 January 1971.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(86400 * 365));
  const std::pair<spdlog::level::level_enum, const char*> cases[] = {
      {spdlog::level::debug, "DEBUG"},
      {spdlog::level::info, "INFO"},
      {spdlog::level::warn, "WARNING"},
      {spdlog::level::err, "ERROR"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(format_at(when, level, "app", "m"),
              std::string("1971-01-01 00:00:00,000 ") + name + " app m\n");
  }
}

class Capture : public ::testing::Test {
 protected:
  void configure(Level level) {
    configure_logging(level, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  // The sink refers to out_, so logging is configured without it while the stream still exists.
  void TearDown() override { configure_logging(Level::info); }
  std::string lines() const { return out_.str(); }

  // Strips the time stamp: "LEVEL name message".
  std::vector<std::string> records() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      // The stamp takes 24 characters: a date of 10, a space, a time of 12 with milliseconds, and
      // a space. Longer lines without a stamp, such as those of a stack, lose their start here;
      // compare those through lines().
      result.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    return result;
  }

 private:
  std::ostringstream out_;
};

TEST_F(Capture, ThresholdIsInfoByDefaultAndCanBeLowered) {
  configure(Level::info);
  auto logger = get_logger("quavir_agent.config");
  logger->debug("hidden {}", 1);
  logger->info("shown {}", 2);
  logger->warn("warned {:.0f}s", 4.6);
  EXPECT_EQ(records(), (std::vector<std::string>{"INFO quavir_agent.config shown 2",
                                                 "WARNING quavir_agent.config warned 5s"}));

  // The new sink writes to the same stream, so the earlier records are still there and only the
  // last one is compared. The logger from before must follow the new level.
  configure(Level::debug);
  logger->debug("now shown");
  EXPECT_EQ(records().back(), "DEBUG quavir_agent.config now shown");
}

TEST_F(Capture, ThresholdAppliesToLoggersMadeBeforeAndAfter) {
  auto before = get_logger("quavir_agent.before");
  configure(Level::error);
  auto after = get_logger("quavir_agent.after");
  before->warn("dropped");
  after->warn("dropped");
  after->error("kept");
  EXPECT_EQ(records(), (std::vector<std::string>{"ERROR quavir_agent.after kept"}));
  // Asking for a known name again gives the same logger, not a second one.
  EXPECT_EQ(get_logger("quavir_agent.after"), after);
}

TEST_F(Capture, RecordWithStackListsTheFailureAndItsCauses) {
  configure(Level::info);
  std::exception_ptr failure;
  try {
    try {
      throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write");
    } catch (...) {
      // Attaches the system_error being handled as the cause. The object thrown has a library-made
      // type derived from runtime_error, yet the text below must name std::runtime_error.
      std::throw_with_nested(std::runtime_error("poll failed"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  log_with_stack(*get_logger("quavir_agent.detection.macos"), Level::error, "Detector poll failed",
                 failure);
  const auto got = records();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "ERROR quavir_agent.detection.macos Detector poll failed");
  // Skips the first line, whose time stamp varies.
  EXPECT_EQ(lines().substr(lines().find('\n') + 1),
            "std::runtime_error: poll failed\n"
            "caused by: std::system_error: write: Broken pipe\n");
}

// Standard error connected to the journal, as systemd connects a service's: the file stands in for
// the journal's stream, and JOURNAL_STREAM names it (or another file, which must not count).
TEST(JournalStream, EveryLineCarriesItsPriorityAndNoTime) {
  testing::TempDir dir;
  const auto path = dir / "journal";
  // Makes the same log calls with standard error on the file and returns what was written.
  // JOURNAL_STREAM holds "device:inode"; with named false the inode is one too high, so it names
  // another file.
  auto logged = [&path](bool named) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    struct stat info {};
    ::fstat(file, &info);
    const auto stream =
        std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + (named ? 0 : 1));
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    // Text still buffered must go to the old standard error before the descriptor changes.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    // Comes after the variable and descriptor 2 are in place, since the format depends on both.
    configure_logging(Level::debug);
    auto logger = get_logger("app");
    logger->debug("seen");
    logger->info("started");
    logger->warn("Could not save");
    log_with_stack(*logger, Level::error, "Failed",
                   std::make_exception_ptr(std::runtime_error("why")));
    // Anything left in the buffer would otherwise miss the file.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::unsetenv("JOURNAL_STREAM");
    configure_logging(Level::info);
    return testing::read_file(path);
  };
  // The prefixes are syslog priorities: 7 debug, 6 info, 4 warning, 3 error. The line describing
  // the failure repeats its record's <3>, because the journal takes each line as an entry of its
  // own.
  EXPECT_EQ(logged(true),
            "<7>DEBUG app seen\n"
            "<6>INFO app started\n"
            "<4>WARNING app Could not save\n"
            "<3>ERROR app Failed\n"
            "<3>std::runtime_error: why\n");
  const auto elsewhere = logged(false);  // redirected since systemd connected it
  EXPECT_EQ(elsewhere.find('<'), std::string::npos) << elsewhere;
  // The leading space shows that something, the time, stands before the level again.
  EXPECT_NE(elsewhere.find(" WARNING app Could not save\n"), std::string::npos) << elsewhere;
}

TEST(DescribeFailure, NonStandardFailure) {
  // An int has no what() to show, so a fixed text stands for it.
  EXPECT_EQ(describe_failure(std::make_exception_ptr(42)), "unknown failure");
  // A null pointer must not be rethrown, so it needs an answer of its own.
  EXPECT_EQ(describe_failure(nullptr), "no failure");
}

}  // namespace
}  // namespace quavir_agent::log
