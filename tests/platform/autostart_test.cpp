/*
 * Runs Autostart against a temporary home folder, a fake process runner and a log kept in memory,
 * so no real startup service is touched. SetUp lays out a downloaded agent with its desktop
 * module; each test then picks a system, scripts the answers of launchctl or schtasks, and calls
 * ensure. The outcome is read from three places: the files under the temporary folder, the
 * recorded command lines and the log text. One test differs: it starts a real Python to parse the
 * generated property list.
 */
#include "platform/autostart.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include "fake_processes.hpp"
#include "log/logging.hpp"
#include "platform/desktop_module.hpp"
#include "platform/process_runner.hpp"
#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeProcessRunner;
using testing::read_file;
using testing::write_file;

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty: an empty match would be found
// again after every insertion and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Members are initialised in the order they are declared, so temp has to stay ahead of the paths
// built from it, and home ahead of mac_install and plist.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines));
    // A downloaded agent and its desktop module, in a folder of their own.
    fs::create_directories(temp / "Downloads");
    write_file(download, "agent build 2");
    fs::permissions(download, fs::perms(0700));
    // A date well in the past makes the later time comparison mean something: a copy stamped with
    // the moment of copying would be about 50 hours off.
    fs::last_write_time(download, fs::file_time_type::clock::now() - std::chrono::hours(50));
    write_file(temp.path() / "Downloads" / std::string(desktop::MODULE_FILE), "module");
    processes->programs = {{"launchctl", "/bin/launchctl"}, {"schtasks", "schtasks.exe"}};
  }
  // The sink refers to log_lines, which dies with the fixture, so logging is configured anew while
  // that stream still exists.
  void TearDown() override { log::configure_logging(log::Level::info); }

  // The defaults describe a packaged agent started from the download folder. local_app_data is
  // left unset, which the Windows tests rely on for the fallback to the home folder.
  AutostartOptions options(AutostartSystem system) const {
    AutostartOptions o;
    o.system = system;
    o.packaged = true;
    o.executable = download;
    o.home = home;
    return o;
  }
  // A fresh Autostart per call imitates a new program start: a second call can't lean on members
  // of the first, only on what lies on disk or what the process runner answers.
  void ensure(const AutostartOptions& o) {
    Autostart autostart(o, processes);
    loop.run(autostart.ensure_autostart());
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& run : processes->runs) {
      out.push_back(run.argv);
    }
    return out;
  }
  std::string logged() const { return log_lines.str(); }

  testing::TempDir temp;
  fs::path home = temp.path() / "Users" / "ann";
  fs::path download = temp.path() / "Downloads" / "quavir-agent";
  fs::path mac_install = home / "Library" / "Application Support" / "QUAVIR";
  fs::path plist = home / "Library" / "LaunchAgents" / "io.quavir.agent.plist";
  std::shared_ptr<FakeProcessRunner> processes = std::make_shared<FakeProcessRunner>();
  testing::VirtualLoop loop;
  std::ostringstream log_lines;
};

TEST_F(AutostartTest, DevelopmentBuildsAndOtherSystemsDoNothing) {
  for (const auto system : {AutostartSystem::macos, AutostartSystem::windows}) {
    auto o = options(system);
    o.packaged = false;
    ensure(o);
  }
  ensure(options(AutostartSystem::other));
  Autostart other(options(AutostartSystem::other), processes);
  // An unsupported system reports itself as registered, so there is nothing left to install.
  EXPECT_TRUE(loop.run(other.is_registered()));
  EXPECT_TRUE(processes->runs.empty());
  EXPECT_EQ(logged(), "");
  // SetUp creates only the Downloads folder, so a home folder that exists here would mean
  // something had been installed.
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(AutostartTest, FirstStartOnMacOSInstallsAndLoadsTheLaunchAgent) {
  ensure(options(AutostartSystem::macos));

  const auto installed = mac_install / "quavir-agent";
  EXPECT_EQ(read_file(installed), "agent build 2");
  // The download has mode 0700, so 0755 shows that the mode is set on the installed file and not
  // taken over from the source.
  EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::last_write_time(installed), fs::last_write_time(download));
  EXPECT_EQ(read_file(mac_install / std::string(desktop::MODULE_FILE)), "module");
  EXPECT_TRUE(fs::is_directory(home / "Library" / "Logs" / "QUAVIR"));

  const auto golden = read_file(fs::path(QUAVIR_PLATFORM_DATA) / "io.quavir.agent.plist");
  // The expected file holds {HOME} where the temporary path belongs, since that path differs from
  // run to run.
  EXPECT_EQ(read_file(plist), replace_all(golden, "{HOME}", home.string()));
  EXPECT_FALSE(fs::exists(plist.string() + ".tmp"));

  // The unload comes first even on a first start, and both commands name the same property list.
  EXPECT_EQ(argvs(),
            (std::vector<std::vector<std::string>>{{"launchctl", "unload", plist.string()},
                                                   {"launchctl", "load", "-w", plist.string()}}));
  for (const auto& run : processes->runs) {
    EXPECT_TRUE(run.captured);
    EXPECT_EQ(run.timeout, 10.0);
  }
  const auto first = logged().find(
      "INFO quavir_agent.autostart First run — registering as "
      "startup service…");
  const auto copied = logged().find("Copied binary to " + installed.string());
  const auto done =
      logged().find("Installed LaunchAgent — agent will start automatically at login");
  // The order checks below need all three positions to be real: npos is the largest value, so a
  // missing last line would still pass as coming after the others.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(copied, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(first, copied);
  EXPECT_LT(copied, done);

  // The next start finds the property list and does nothing.
  processes->runs.clear();
  log_lines.str("");
  ensure(options(AutostartSystem::macos));
  EXPECT_TRUE(processes->runs.empty());
  EXPECT_EQ(logged(), "");
}

// The paths hold &, < and >, which must be escaped in XML; the parser has to give them back
// unchanged. Printing list(p) also pins the order of the keys, because plistlib keeps the order of
// the document.
TEST_F(AutostartTest, ThePropertyListIsOneThatAPlistReaderAccepts) {
  const auto text = Autostart::plist_text("io.quavir.agent", "/Users/a&b <x>/QUAVIR/quavir-agent",
                                          "/Users/a&b <x>/Library/Logs/QUAVIR");
  testing::TempDir dir;
  write_file(dir / "agent.plist", text);
  const std::vector<std::string> argv{
      "python3", "-c",
      "import plistlib, sys; p = plistlib.load(open(sys.argv[1], 'rb')); "
      "print(p['Label'], p['ProgramArguments'], p['RunAtLoad'], p['KeepAlive'], "
      "p['StandardOutPath'], p['StandardErrorPath'], p['ThrottleInterval'], list(p))",
      (dir / "agent.plist").string()};
  async::ProcessOptions o;
  o.timeout = async::Seconds(10);
  const auto result = run_process_blocking("/usr/bin/python3", argv, o);
  ASSERT_EQ(result.exit_status, 0) << result.error_output;
  EXPECT_EQ(result.output,
            "io.quavir.agent ['/Users/a&b <x>/QUAVIR/quavir-agent'] False True "
            "/Users/a&b <x>/Library/Logs/QUAVIR/agent.log "
            "/Users/a&b <x>/Library/Logs/QUAVIR/agent-error.log 30 "
            "['Label', 'ProgramArguments', 'RunAtLoad', 'KeepAlive', 'StandardOutPath', "
            "'StandardErrorPath', 'ThrottleInterval']\n");
}

TEST_F(AutostartTest, TheInstalledCopyWithoutItsPropertyListIsRegisteredAgain) {
  fs::create_directories(mac_install);
  write_file(mac_install / "quavir-agent", "installed");
  auto o = options(AutostartSystem::macos);
  // The agent runs from the installed place itself, so source and target are the same file and no
  // copy may happen, while both launchctl calls still do.
  o.executable = mac_install / "quavir-agent";
  ensure(o);
  EXPECT_EQ(read_file(mac_install / "quavir-agent"), "installed");
  EXPECT_EQ(logged().find("Copied binary"), std::string::npos);
  EXPECT_TRUE(fs::exists(plist));
  EXPECT_EQ(processes->runs.size(), 2u);
}

TEST_F(AutostartTest, AnOlderInstalledCopyIsReplaced) {
  fs::create_directories(mac_install);
  // This file has the same length as the download and a newer date, 50 hours ahead of it, so
  // neither size nor a newer date may keep it in place.
  write_file(mac_install / "quavir-agent", "agent build 1");
  ensure(options(AutostartSystem::macos));
  EXPECT_EQ(read_file(mac_install / "quavir-agent"), "agent build 2");
}

TEST_F(AutostartTest, FailuresOnMacOSAreLoggedAndStartUpGoesOn) {
  struct Case {
    const char* what;
    std::function<async::ProcessResult(const std::vector<std::string>&)> answer;
    const char* cause;
  };
  const Case cases[] = {
      {"load runs out of time",
       [](const std::vector<std::string>& argv) {
         // Only load times out: unload gets status 0 and no timeout, load gets 137 with the
         // timeout flag set.
         return async::ProcessResult{argv[1] == "load" ? 137 : 0, "", "", argv[1] == "load"};
       },
       "launchctl load did not finish within 10 s"},
      {"launchctl missing",
       [](const std::vector<std::string>&) -> async::ProcessResult {
         throw std::system_error(ENOENT, std::generic_category(), "cannot start launchctl");
       },
       "cannot start launchctl"},
  };
  for (const auto& c : cases) {
    // Without this, the property list left by the previous case would count as registered and
    // nothing would be run.
    fs::remove_all(home);
    log_lines.str("");
    processes->answer = c.answer;
    ensure(options(AutostartSystem::macos));
    EXPECT_NE(logged().find("ERROR quavir_agent.autostart Autostart registration failed — "
                            "continuing without it"),
              std::string::npos)
        << c.what;
    EXPECT_NE(logged().find(c.cause), std::string::npos) << c.what;
    EXPECT_EQ(logged().find("Installed LaunchAgent"), std::string::npos) << c.what;
    // The property list written before the failure stays: the next start counts as registered.
    Autostart again(options(AutostartSystem::macos), processes);
    EXPECT_TRUE(loop.run(again.is_registered())) << c.what;
  }
  // A non-zero status of load is not noticed.
  fs::remove_all(home);
  log_lines.str("");
  processes->answer = [](const std::vector<std::string>&) {
    // Status 5 without the timeout flag goes to both unload and load, and the success line is
    // still logged.
    return async::ProcessResult{5, "", "already loaded", false};
  };
  ensure(options(AutostartSystem::macos));
  EXPECT_NE(logged().find("Installed LaunchAgent"), std::string::npos);
}

TEST_F(AutostartTest, FirstStartOnWindowsCreatesTheTaskWithTheQuotedPath) {
  // The space in the user name is the point: unquoted, Task Scheduler would take the path after
  // /TR as ending at "Ann".
  const auto local = temp.path() / "Users" / "Ann Lee" / "AppData" / "Local";
  auto o = options(AutostartSystem::windows);
  o.local_app_data = local.string();
  processes->answer = [](const std::vector<std::string>& argv) {
    // Status 1 for the query means no such task, which sends the agent on to the install; delete
    // and create succeed.
    return async::ProcessResult{argv[1] == "/Query" ? 1 : 0, "", "", false};
  };
  ensure(o);

  // The installed name gains .exe although the download has none.
  const auto installed = local / "QUAVIR" / "quavir-agent.exe";
  EXPECT_EQ(read_file(installed), "agent build 2");
  EXPECT_TRUE(fs::is_directory(local / "QUAVIR" / "Logs"));
  EXPECT_EQ(argvs(),
            (std::vector<std::vector<std::string>>{
                {"schtasks", "/Query", "/TN", "QUAVIR Agent"},
                {"schtasks", "/Delete", "/TN", "QUAVIR Agent", "/F"},
                {"schtasks", "/Create", "/TN", "QUAVIR Agent", "/TR",
                 "\"" + installed.string() + "\"", "/SC", "ONLOGON", "/RL", "LIMITED", "/F"}}));
  // The query gets a shorter limit than the two commands that change something.
  EXPECT_EQ(processes->runs[0].timeout, 5.0);
  EXPECT_EQ(processes->runs[1].timeout, 10.0);
  EXPECT_EQ(processes->runs[2].timeout, 10.0);
  EXPECT_NE(logged().find("Installed Task Scheduler task — agent will start automatically at "
                          "login"),
            std::string::npos);
}

TEST_F(AutostartTest, WindowsRegistrationAndItsFailures) {
  // Registered: only the query.
  processes->answer = [](const std::vector<std::string>&) { return async::ProcessResult{}; };
  ensure(options(AutostartSystem::windows));
  EXPECT_EQ(processes->runs.size(), 1u);
  EXPECT_EQ(logged(), "");

  // A query that runs out of time counts as not registered; without LOCALAPPDATA the agent goes
  // under the home folder. Task Scheduler refuses: a WARNING with its words, no INFO line.
  processes->runs.clear();
  processes->answer = [](const std::vector<std::string>& argv) {
    if (argv[1] == "/Query") {
      return async::ProcessResult{1, "", "", true};
    }
    if (argv[1] == "/Create") {
      // The byte 0xFF is never valid in UTF-8; the log is expected to show the replacement
      // character U+FFFD, bytes EF BF BD, in its place.
      return async::ProcessResult{1, "", "ERROR: Access is denied. \xFF\n", false};
    }
    return async::ProcessResult{};
  };
  ensure(options(AutostartSystem::windows));
  EXPECT_TRUE(fs::exists(home / "QUAVIR" / "quavir-agent.exe"));
  // Query, delete and create: the refused create is not tried again.
  EXPECT_EQ(processes->runs.size(), 3u);
  EXPECT_NE(logged().find("WARNING quavir_agent.autostart Task Scheduler registration failed: "
                          "ERROR: Access is denied. \xEF\xBF\xBD"),
            std::string::npos);
  EXPECT_EQ(logged().find("Installed Task Scheduler task"), std::string::npos);
  // The refusal stays a warning. The search includes the logger name, so the word ERROR in the
  // text of schtasks does not match.
  EXPECT_EQ(logged().find("ERROR quavir_agent"), std::string::npos);

  // schtasks missing altogether: the query fails (not registered), then the install fails.
  log_lines.str("");
  processes->answer = [](const std::vector<std::string>&) -> async::ProcessResult {
    throw std::system_error(ENOENT, std::generic_category(), "cannot start schtasks");
  };
  // The exception must end inside ensure_autostart; if it escaped, this call would throw and fail
  // the test.
  ensure(options(AutostartSystem::windows));
  EXPECT_NE(logged().find("Autostart registration failed — continuing without it"),
            std::string::npos);
}

}  // namespace
}  // namespace quavir_agent::platform
