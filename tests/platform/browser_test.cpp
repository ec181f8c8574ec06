#include "platform/browser.hpp"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/logging.hpp"
#include "platform/process_runner.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::platform {
namespace {

// A stand-in opener that writes its arguments, its parent and its session into `record`.
std::filesystem::path make_recorder(const testing::TempDir& dir, const std::string& name,
                                    const std::filesystem::path& record) {
  const auto program = dir / name;
  testing::write_file(program,
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" > '" +
                          record.string() +
                          ".part'\n"
                          "echo \"parent $PPID\" >> '" +
                          record.string() +
                          ".part'\n"
                          "echo \"session $(/usr/bin/cut -d' ' -f6 /proc/$$/stat)\" >> '" +
                          record.string() +
                          ".part'\n"
                          "echo 'chatter on standard output'\n"
                          "/bin/mv '" +
                          record.string() + ".part' '" + record.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

// The record, once the detached program has written it (real processes: up to 10 s).
std::string wait_for(const std::filesystem::path& record) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(record) ? testing::read_file(record) : std::string();
}

TEST(LaunchDetached, ArgumentsAsTheyAreInASessionOfItsOwnAndNotOurChild) {
  testing::TempDir dir;
  const auto record = dir / "record.txt";
  const auto program = make_recorder(dir, "opener", record);
  const std::string url = "https://dash.test/device?pair=BC&x=$(touch pwned);y 'z'";
  launch_detached(program, {"opener", url});
  const auto text = wait_for(record);
  std::ostringstream expected;
  expected << url << "\nparent ";
  ASSERT_TRUE(text.starts_with(expected.str())) << text;
  EXPECT_EQ(text.find("parent " + std::to_string(::getpid()) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("session " + std::to_string(::getsid(0)) + "\n"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_THROW(launch_detached(dir / "missing", {"missing"}), std::system_error);
}

class OpenInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    log::configure_logging(log::Level::info);
  }

  testing::TempDir dir_;
  std::ostringstream log_;
  std::string saved_path_;
};

TEST_F(OpenInBrowserTest, TheDesktopOpenerGetsTheLink) {
  const auto record = dir_ / "record.txt";
  make_recorder(dir_, "xdg-open", record);
  EXPECT_TRUE(open_in_browser("https://dash.test/device?pair=BCDFGH"));
  EXPECT_TRUE(wait_for(record).starts_with("https://dash.test/device?pair=BCDFGH\n"));
  EXPECT_EQ(log_.str(), "");
}

TEST_F(OpenInBrowserTest, WithoutAnOpenerTheLinkIsNamed) {
  EXPECT_FALSE(open_in_browser("https://dash.test/device?pair=BCDFGH"));
  EXPECT_NE(log_.str().find("WARNING app Could not open a web browser (xdg-open was not found); "
                            "open https://dash.test/device?pair=BCDFGH yourself"),
            std::string::npos)
      << log_.str();
}

}  // namespace
}  // namespace quavir_agent::platform
