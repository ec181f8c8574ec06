// The tray in a real X session: Xvfb with a tray host (trayer), the real agent with the fake
// Bluetooth daemon and the loopback cloud; a screenshot, kept in the build folder, shows the icon
// in the colour of the status the display was given.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/store.hpp"
#include "eventually.hpp"
#include "fake_bluez.hpp"
#include "loopback_cloud.hpp"
#include "platform/process_runner.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

namespace quavir_agent {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

using testing::eventually;

// How many pixels of the image have exactly this colour (ImageMagick's histogram).
long pixels_of(const fs::path& image, const std::string& rgb) {
  const auto result = platform::run_process_blocking(
      "/usr/bin/convert", {"convert", image.string(), "-format", "%c", "histogram:info:-"},
      {true, 30.0});
  long count = 0;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(" + rgb + ")") != std::string::npos) {
      count += std::stol(line.substr(0, line.find(':')));
    }
  }
  return count;
}

// The cloud's busy status with a text of its own ("In a meeting", no status word in it): the
// display shows the text, and the icon is red all the same.
TEST(TrayDesktop, TheIconTurnsRedWhenTheCloudSaysBusyWhateverItsText) {
  if (!QUAVIR_DESKTOP_MODULE_BUILT) {
    GTEST_SKIP() << "this build has no desktop module (Qt is not built with ThreadSanitizer)";
  }
  testing::XSession desktop;
  const auto& display = desktop.display();

  testing::FakeBluez bluez(R"({"devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  testing::LoopbackCloud cloud({true, {}, {}, 30.0});
  cloud.script({{"/api/v1/agent/live-status",
                 json::array{json::object{
                     {"status", 200}, {"body", R"({"busy": true, "payload": "In a meeting"})"}}}}});
  testing::TempDir dir;
  config::AppSettings settings;
  settings.ble.device_address = "C0:FF:EE:00:00:01";
  settings.ble.characteristic_uuid = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";
  settings.api.url = cloud.base_url("127.0.0.1");
  settings.api.token = "tray-token";
  config::SettingsStore(dir / "config.json").save(settings);
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);

  testing::ChildProcess::Options options;
  options.wait_for_line = false;
  options.environment = bluez.environment();
  options.environment.push_back("DISPLAY=" + display);
  options.environment.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  options.output = dir / "agent.log";
  testing::ChildProcess agent({QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string()},
                              options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  ASSERT_TRUE(eventually([&] {
    const auto records = bluez.records();
    return !records.empty() &&
           records.back().find(R"("hex": "496e2061206d656574696e67")") != std::string::npos;
  })) << log();
  EXPECT_EQ(log().find("Running without a tray icon"), std::string::npos) << log();

  // The screenshot, kept for people to look at.
  const auto screenshot = fs::current_path() / "tray-busy.png";
  bool red = false;
  eventually(
      [&] {
        red = desktop.screenshot(screenshot) && pixels_of(screenshot, "239,68,68") > 20;
        return red;
      },
      10.0);
  EXPECT_TRUE(red) << "no red icon in " << screenshot;
  EXPECT_EQ(pixels_of(screenshot, "156,163,175"), 0);  // no grey icon left

  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << log();
}

}  // namespace
}  // namespace quavir_agent
