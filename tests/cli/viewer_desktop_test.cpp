// The simulation viewer in a real X session: the built program opens its window, a person's
// keystrokes (xdotool) start the default scenario without delays, the window's log shows the
// end of the scenario, and Ctrl+W closes it. The screenshot stays in the build folder.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "child_process.hpp"
#include "eventually.hpp"
#include "platform/process_runner.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

namespace quavir_agent {
namespace {

namespace fs = std::filesystem;

using testing::eventually;

TEST(ViewerDesktop, AScenarioRunsInTheWindowAndCtrlWClosesIt) {
  if (!QUAVIR_DESKTOP_MODULE_BUILT) {
    GTEST_SKIP() << "this build has no desktop module (Qt is not built with ThreadSanitizer)";
  }
  testing::XSession desktop;
  const auto& display = desktop.display();

  testing::TempDir dir;
  testing::ChildProcess::Options options;
  options.wait_for_line = false;
  options.environment = {"DISPLAY=" + display};
  options.output = dir / "viewer.log";
  testing::ChildProcess viewer({QUAVIR_AGENT_BINARY, "--simulate-ui", "--verbose"}, options);
  auto log = [&] { return testing::read_file(dir / "viewer.log"); };

  auto xdotool = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + display, "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::run_process_blocking(argv[0], argv, {true, async::Seconds(30.0)});
  };
  const auto found = xdotool({"search", "--sync", "--name", "QUAVIR Simulation"});
  ASSERT_EQ(found.exit_status, 0) << log();
  const auto window = found.output.substr(0, found.output.find('\n'));
  // Keyboard only, as a person could: to the delay field, "0", to the run button, space.
  xdotool({"windowfocus", "--sync", window});
  xdotool({"key", "--window", window, "Tab", "ctrl+a"});
  xdotool({"type", "--window", window, "0"});
  xdotool({"key", "--window", window, "Tab", "space"});
  ASSERT_TRUE(eventually([&] {
    return log().find(" DEBUG viewer Simulation finished") != std::string::npos;
  })) << log();
  const auto text = log();
  EXPECT_NE(text.find(" DEBUG viewer Starting scenario=default delay_scale=0.0"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" DEBUG viewer simulation.completed: {'scenario': 'default'}"),
            std::string::npos)
      << text;

  const auto screenshot = fs::current_path() / "viewer-completed.png";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the window has painted
  EXPECT_TRUE(desktop.screenshot(screenshot));

  xdotool({"key", "--window", window, "ctrl+w"});
  EXPECT_EQ(viewer.stop(0, 15.0), 0) << log();
}

}  // namespace
}  // namespace quavir_agent
