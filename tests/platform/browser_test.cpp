#include "platform/browser.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/logging.hpp"
#include "platform/process_runner.hpp"
#include "temp_dir.hpp"
#include "virtual_loop.hpp"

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
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("PATH", dir_.path().c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    log::configure_logging(log::Level::info);
  }
  // An opener that does what `script` says, after recording its arguments.
  void make_opener(const std::string& script) {
    const auto program = dir_ / "xdg-open";
    testing::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                     (dir_ / "record.txt").string() + "'\ncd '" +
                                     dir_.path().string() + "'\n" + script + "\n");
    ::chmod(program.c_str(), 0755);
  }
  // Opens `url`, leaving any later watch: whether a browser is taken to have opened.
  bool open(const std::string& url) { return loop_.run(open_in_browser(url)).opened; }

  testing::TempDir dir_;
  std::ostringstream log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing::VirtualLoop loop_;
};

TEST_F(OpenInBrowserTest, TheDesktopOpenerGetsTheLink) {
  const auto record = dir_ / "record.txt";
  make_recorder(dir_, "xdg-open", record);
  EXPECT_TRUE(open("https://dash.test/device?pair=BCDFGH"));
  EXPECT_TRUE(wait_for(record).starts_with("https://dash.test/device?pair=BCDFGH\n"));
  EXPECT_EQ(log_.str(), "");
}

// A browser is claimed only when the opener did not fail: one that exits with an error (xdg-open's
// 3, "no method available") or is killed names the link instead; one that still runs when the
// watch ends (it waits for the browser it started) has opened it.
TEST_F(OpenInBrowserTest, AnOpenerThatFailsIsNoBrowser) {
  struct Case {
    const char* script;
    bool opened;
    const char* logged;
  };
  const Case cases[] = {
      {"exit 0", true, ""},
      {"exit 3", false, "(xdg-open exited with status 3)"},
      {"kill -9 $$", false, "(xdg-open was ended by signal 9)"},
      {"echo $$ > opener.pid; exec /bin/sleep 30", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    log_.str("");
    make_opener(c.script);
    EXPECT_EQ(open("https://dash.test/p"), c.opened);
    if (const auto pid_file = dir_ / "opener.pid"; std::filesystem::exists(pid_file)) {
      ::kill(std::stoi(testing::read_file(pid_file)), SIGKILL);  // nothing is left running
      std::filesystem::remove(pid_file);
    }
    if (c.opened) {
      EXPECT_EQ(log_.str(), "");
    } else {
      EXPECT_NE(log_.str().find("WARNING app Could not open a web browser " +
                                std::string(c.logged) + "; open https://dash.test/p yourself"),
                std::string::npos)
          << log_.str();
    }
  }
}

// An opener that is still running at its first look, and fails later (exo-open's own error
// dialog, closed by the person): the page was taken to be open, and the later failure is said
// with the link; one that ends well later says nothing.
TEST_F(OpenInBrowserTest, AnOpenerThatFailsAfterItsFirstLookIsStillHeardOf) {
  const std::pair<const char*, bool> cases[] = {{"/bin/sleep 3; exit 4", true},
                                                {"/bin/sleep 3", false}};
  for (const auto& [script, fails] : cases) {
    SCOPED_TRACE(script);
    log_.str("");
    make_opener(script);
    auto opening = loop_.run(open_in_browser("https://dash.test/p"));
    EXPECT_TRUE(opening.opened);
    EXPECT_EQ(log_.str(), "");
    ASSERT_TRUE(opening.later);
    loop_.run(std::move(*opening.later));
    if (fails) {
      EXPECT_NE(log_.str().find("WARNING app The web browser's opener failed after it had started "
                                "(xdg-open exited with status 4); if no page opened, open "
                                "https://dash.test/p yourself"),
                std::string::npos)
          << log_.str();
    } else {
      EXPECT_EQ(log_.str(), "");
    }
  }
}

TEST_F(OpenInBrowserTest, WithoutAnOpenerOrADisplayTheLinkIsNamed) {
  EXPECT_FALSE(open("https://dash.test/device?pair=BCDFGH"));
  EXPECT_NE(log_.str().find("WARNING app Could not open a web browser (xdg-open was not found); "
                            "open https://dash.test/device?pair=BCDFGH yourself"),
            std::string::npos)
      << log_.str();
  make_opener("exit 0");
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(open("https://dash.test/p"));
  EXPECT_NE(log_.str().find("(there is no graphical session: neither DISPLAY nor WAYLAND_DISPLAY "
                            "is set)"),
            std::string::npos)
      << log_.str();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "record.txt"));  // not even tried
}

}  // namespace
}  // namespace quavir_agent::platform
