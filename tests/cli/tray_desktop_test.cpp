// The tray in a real X session: Xvfb with a tray host (trayer), the real agent with the fake
// Bluetooth daemon and the loopback cloud; a screenshot, kept in the build folder, shows the icon
// in the colour of the status the display was given.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_peers.hpp"
#include "eventually.hpp"
#include "fake_bluez.hpp"
#include "fake_desktop_bus.hpp"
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
      {true, async::Seconds(30.0)});
  long count = 0;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(" + rgb + ")") != std::string::npos) {
      count += std::stol(line.substr(0, line.find(':')));
    }
  }
  return count;
}

// The fake Bluetooth daemon's one display.
constexpr const char* ONE_DISPLAY = R"({"devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})";

// Whether the process maps a Qt library.
bool maps_qt(int pid) {
  return testing::read_file("/proc/" + std::to_string(pid) + "/maps").find("libQt6") !=
         std::string::npos;
}

// How many threads the process has.
int threads_of(int pid) {
  std::istringstream status(testing::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) {
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}

// How the agent is started on the X `display` with the fake daemon's display, a runtime folder of
// its own in `dir`, its output going to dir/agent.log.
testing::ChildProcess::Options desktop_agent_options(
    const testing::TempDir& dir, const testing::FakeBluez& bluez, const std::string& display,
    const testing::FakeDesktopBus* desk = nullptr) {
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  testing::ChildProcess::Options options;
  options.wait_for_line = false;
  options.environment = bluez.environment();
  options.environment.push_back("DISPLAY=" + display);
  options.environment.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  if (desk != nullptr) {
    options.environment.push_back(desk->environment());
  }
  options.output = dir / "agent.log";
  return options;
}

// The agent with the settings in `dir`.
std::vector<std::string> agent_command(const testing::TempDir& dir) {
  return {QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string()};
}

// The cloud's busy status with a text of its own ("In a meeting", no status word in it): the
// display shows the text, and the icon is red all the same.
TEST(TrayDesktop, TheIconTurnsRedWhenTheCloudSaysBusyWhateverItsText) {
  if (!QUAVIR_DESKTOP_MODULE_BUILT) {
    GTEST_SKIP() << "this build has no desktop module (Qt is not built with ThreadSanitizer)";
  }
  testing::XSession desktop;
  const auto& display = desktop.display();
  // A session bus without a StatusNotifierItem watcher: the X tray is the one host.
  testing::FakeDesktopBus desk({true, std::nullopt});

  testing::FakeBluez bluez(ONE_DISPLAY);
  testing::LoopbackCloud cloud({true, {}, {}, 30.0});
  cloud.script({{"/api/v1/agent/live-status",
                 json::array{json::object{
                     {"status", 200}, {"body", R"({"busy": true, "payload": "In a meeting"})"}}}}});
  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url("127.0.0.1"), "tray-token");
  auto options = desktop_agent_options(dir, bluez, display, &desk);
  testing::ChildProcess agent(agent_command(dir), options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  ASSERT_TRUE(eventually([&] {
    const auto records = bluez.records();
    return !records.empty() &&
           records.back().find(R"("hex": "496e2061206d656574696e67")") != std::string::npos;
  })) << log();
  EXPECT_EQ(log().find("Running without a tray icon"), std::string::npos) << log();
  EXPECT_TRUE(maps_qt(agent.pid())) << "the X tray is drawn by Qt";
  EXPECT_TRUE(desk.calls("RegisterStatusNotifierItem").empty());

  // The screenshot, kept for people to look at.
  const auto screenshot = fs::current_path() / "tray-busy.png";
  // Red, and no grey icon left (the icon was grey until the first status came).
  bool red = false;
  long grey = -1;
  eventually(
      [&] {
        red = desktop.screenshot(screenshot) && pixels_of(screenshot, "239,68,68") > 20;
        grey = red ? pixels_of(screenshot, "156,163,175") : -1;
        return red && grey == 0;
      },
      10.0);
  EXPECT_TRUE(red) << "no red icon in " << screenshot;
  EXPECT_EQ(grey, 0) << screenshot;

  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << log();
}

// The X server goes away under the agent (a crash, a logout without the user service): Qt would
// end the process on its own thread. The agent goes on without a tray instead, keeps the display
// and --status, and a SIGTERM later still runs its whole shutdown.
TEST(TrayDesktop, TheXServerGoingAwayEndsTheTrayNotTheAgent) {
  if (!QUAVIR_DESKTOP_MODULE_BUILT) {
    GTEST_SKIP() << "this build has no desktop module (Qt is not built with ThreadSanitizer)";
  }
  testing::XSession desktop;
  testing::FakeBluez bluez(ONE_DISPLAY);
  testing::LoopbackCloud cloud({true, {}, {}, 30.0});
  cloud.script({{"/api/v1/agent/live-status",
                 json::array{json::object{{"status", 200}, {"body", R"({"busy": false})"}}}}});
  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url("127.0.0.1"), "tray-token");
  auto options = desktop_agent_options(dir, bluez, desktop.display());
  testing::ChildProcess agent(agent_command(dir), options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  auto tray_status = [&] {
    const auto answer = platform::run_process_blocking(
        QUAVIR_AGENT_BINARY,
        {QUAVIR_AGENT_BINARY, "--status", "--json", "--config", (dir / "config.json").string()},
        {true, async::Seconds(30.0)});
    return answer.exit_status == 0 ? json::serialize(json::parse(answer.output).at("tray"))
                                   : "status " + std::to_string(answer.exit_status);
  };
  ASSERT_TRUE(eventually([&] { return tray_status() == R"({"shown":true,"why_not":null})"; }))
      << log();
  ASSERT_TRUE(eventually([&] { return !bluez.records().empty(); })) << log();

  desktop.end();
  ASSERT_TRUE(eventually([&] {
    return log().find(
               "INFO app The graphical session has ended: the agent goes on without a "
               "tray icon") != std::string::npos;
  })) << log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(agent.stop(0, 0.0), std::nullopt) << log();  // still running
  EXPECT_EQ(tray_status(), R"({"shown":false,"why_not":"the graphical session has ended"})")
      << log();
  const int polls = testing::live_status_polls(cloud);
  EXPECT_TRUE(eventually([&] { return testing::live_status_polls(cloud) > polls; })) << log();

  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << log();
  // The link was let go of in order: the last word of the display link is its disconnection.
  const auto text = log();
  EXPECT_NE(text.rfind("event=ble.disconnected"), std::string::npos) << text;
  EXPECT_GT(text.rfind("event=ble.disconnected"), text.rfind("event=ble.connected")) << text;
  const auto folder = fs::path(std::getenv("HOME")) / ".local" / "state" / "quavir-agent";
  EXPECT_FALSE(fs::exists(folder / "agent.sock"));
  EXPECT_EQ(testing::read_file(folder / "agent.lock"), "");  // the lock let go of, as ever
}

// An X desktop whose panel (a StatusNotifierItem host) comes up 5 s after the agent, later than the
// agent waits for one at its start, and a service that rejects the agent's token: Qt's tray waits
// for the panel and the icon is shown once it is there, grey with "Not linked" and "Pair again…" in
// its menu; the notification service shows the rejection once; and
// "Pair again…" from the menu starts a pairing inside the running agent (its code registration
// goes to the settings' own service, which refuses it here), after which the tray offers it
// again.
TEST(TrayDesktop, ALatePanelShowsTheRejectedTokenAndPairsAgainFromItsMenu) {
  if (!QUAVIR_DESKTOP_MODULE_BUILT) {
    GTEST_SKIP() << "this build has no desktop module (Qt is not built with ThreadSanitizer)";
  }
  testing::XSession desktop(false);  // no X tray: only the panel to come
  testing::FakeDesktopBus desk({true, 5.0});
  testing::FakeBluez bluez(ONE_DISPLAY);
  testing::LoopbackCloud cloud({true, {}, {}, 30.0});
  cloud.script({{"/api/v1/agent/live-status", json::array{json::object{{"status", 401}}}},
                {"/api/v1/agent/pair/register", json::array{json::object{{"status", 500}}}}});
  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url("127.0.0.1"), "old-token");
  auto options = desktop_agent_options(dir, bluez, desktop.display(), &desk);
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    // With Qt's tray on D-Bus, LeakSanitizer cannot do its check at exit (its tracer crashes on
    // Qt's D-Bus thread, which runs for the life of the process); the XEmbed tray's test above
    // checks the tray's own code for leaks.
    options.environment.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
  }
  testing::ChildProcess agent(agent_command(dir), options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  // What `--status` says of the tray.
  auto tray_status = [&] {
    const auto answer =
        platform::run_process_blocking("/usr/bin/env",
                                       {"env", QUAVIR_AGENT_BINARY, "--status", "--json",
                                        "--config", (dir / "config.json").string()},
                                       {true, async::Seconds(30.0)});
    return answer.exit_status == 0 ? json::serialize(json::parse(answer.output).at("tray"))
                                   : "status " + std::to_string(answer.exit_status);
  };
  ASSERT_TRUE(eventually([&] { return log().find("No system tray yet") != std::string::npos; }))
      << log();
  if (desk.calls("RegisterStatusNotifierItem").empty()) {
    EXPECT_EQ(tray_status(),
              R"({"shown":false,"why_not":"waiting for the desktop's system tray"})");
  }
  ASSERT_TRUE(eventually([&] { return !desk.calls("RegisterStatusNotifierItem").empty(); }, 30.0))
      << log();
  // Started without a tray, and took the panel when it came.
  EXPECT_TRUE(eventually([&] {
    return log().find("A system tray has appeared") != std::string::npos;
  })) << log();
  EXPECT_EQ(tray_status(), R"({"shown":true,"why_not":null})");
  EXPECT_TRUE(maps_qt(agent.pid()));

  auto look_is = [&](const std::string& tooltip, const std::string& item) {
    const auto looks = desk.item_looks();
    if (looks.empty()) {
      return false;
    }
    const auto& look = looks.back();
    const auto& menu = look.at("menu").as_array();
    return look.at("tooltip").as_string() == tooltip &&
           std::find(menu.begin(), menu.end(), json::value(item)) != menu.end();
  };
  ASSERT_TRUE(eventually([&] { return look_is("QUAVIR · Not linked", "Pair again…"); }, 30.0))
      << json::serialize(json::value_from(desk.item_looks())) << log();
  EXPECT_EQ(desk.item_looks().back().at("colour").as_string(), "#9ca3af");  // grey
  ASSERT_TRUE(eventually([&] { return !desk.calls("Notify").empty(); }, 30.0)) << log();

  desk.command("click Pair again…");
  ASSERT_TRUE(eventually(
      [&] { return log().find("Could not register pairing code (HTTP 500)") != std::string::npos; },
      30.0))
      << log();
  const auto requests = cloud.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& request) {
    return request.at("path").as_string() == "/api/v1/agent/pair/register";
  }));
  EXPECT_TRUE(eventually([&] { return look_is("QUAVIR · Not linked", "Pair again…"); }, 30.0))
      << json::serialize(json::value_from(desk.item_looks()));

  // However many polls were refused, one notification, with its button, offered again in its
  // place once pairing again had failed; withdrawn when the agent stops.
  ASSERT_TRUE(eventually([&] { return desk.calls("Notify").size() >= 2; })) << log();
  const auto notices = desk.calls("Notify");
  ASSERT_EQ(notices.size(), 2u) << log();
  EXPECT_EQ(notices[0].at("summary").as_string(), "QUAVIR is no longer linked to your account");
  EXPECT_EQ(notices[0].at("actions"), (json::array{"default", "Pair again", "act", "Pair again"}));
  EXPECT_EQ(notices[0].at("icon").as_string(), "dialog-warning");
  EXPECT_EQ(notices[0].at("timeout").as_int64(), 0);
  EXPECT_EQ(notices[1].at("replaces_id"), notices[0].at("id"));
  EXPECT_TRUE(desk.calls("CloseNotification").empty());
  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << log();
  const auto closed = desk.calls("CloseNotification");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].at("id"), notices[0].at("id"));
}

// A stop while the agent waits at its start for an X desktop's panel ends it in order, not by the
// signal.
TEST(TrayDesktop, AStopWhileThePanelIsAwaitedEndsTheAgentInOrder) {
  testing::XSession desktop(false);
  testing::FakeDesktopBus desk({true, std::nullopt});  // a session bus, no panel on it
  testing::FakeBluez bluez(R"({"devices": []})");
  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", "http://127.0.0.1:9/api/v1", "token");
  auto options = desktop_agent_options(dir, bluez, desktop.display(), &desk);
  testing::ChildProcess agent(agent_command(dir), options);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // half-way through the wait
  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0);
  const auto log = testing::read_file(dir / "agent.log");
  EXPECT_NE(log.find("Stop requested before the agent had started; stopping"), std::string::npos)
      << log;
}

// The tray's "Status" submenu on a StatusNotifierItem host: "Busy for 30 min" shows busy, says it
// is the person's and until when, and marks the choice; "Automatic" gives the display back.
TEST(TrayDesktop, TheStatusSubmenuSetsAStatusByHand) {
  testing::XSession desktop(false);
  testing::FakeDesktopBus desk({false, 0.0});
  testing::FakeBluez bluez(ONE_DISPLAY);
  testing::LoopbackCloud cloud({true, {}, {}, 30.0});
  cloud.script(testing::agent_script(R"({"busy": false})"));
  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url("127.0.0.1"), "tray-token");
  auto options = desktop_agent_options(dir, bluez, desktop.display(), &desk);
  testing::ChildProcess agent(agent_command(dir), options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  auto look = [&] {
    const auto looks = desk.item_looks();
    return looks.empty() ? json::object() : looks.back();
  };
  auto menu_has_prefix = [&](const std::string& prefix) {
    const auto seen = look();
    const auto* menu = seen.if_contains("menu");
    return menu && std::any_of(menu->as_array().begin(), menu->as_array().end(),
                               [&](const json::value& item) {
                                 return item.as_string().starts_with(prefix);
                               });
  };
  ASSERT_TRUE(eventually([&] { return menu_has_prefix("Busy for 30 min"); }, 30.0)) << log();
  ASSERT_TRUE(eventually([&] { return look().at("tooltip").as_string() == "QUAVIR · FREE"; }))
      << json::serialize(look()) << log();
  desk.command("click Busy for 30 min");
  EXPECT_TRUE(eventually([&] {
    return look().at("tooltip").as_string() == "QUAVIR · BUSY" &&
           menu_has_prefix("Set by you until ");
  })) << json::serialize(look())
      << log();
  EXPECT_EQ(look().at("colour").as_string(), "#ef4444");
  EXPECT_EQ(look().at("checked"), (json::array{"Busy for 30 min"}));
  EXPECT_TRUE(eventually([&] {
    const auto records = bluez.records();
    return !records.empty() && records.back().find(R"("hex": "42555359")") != std::string::npos;
  })) << log();
  desk.command("click Automatic");
  EXPECT_TRUE(eventually([&] { return look().at("tooltip").as_string() == "QUAVIR · FREE"; }))
      << json::serialize(look()) << log();
  EXPECT_EQ(look().at("checked"), (json::array{"Automatic"}));
  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << log();
}

// How many times `text` is in `log`.
std::size_t count_of(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// A panel that comes up a second after the agent, as at login, takes the icon from the agent's
// own loop. While a pairing code waits, its menu offers the code's page, and a click opens it
// (here, with no browser on the machine, the agent names the link to open by hand); the icon's
// own click does the same.
TEST(TrayDesktop, WhileACodeWaitsTheMenuOpensItsPage) {
  testing::XSession desktop(false);
  testing::FakeDesktopBus desk({false, 1.0});
  testing::FakeBluez bluez(ONE_DISPLAY);
  testing::LoopbackCloud cloud({true, {}, {}, 30.0});
  cloud.script(
      {{"/api/v1/agent/live-status", json::array{json::object{{"status", 401}}}},
       {"/api/v1/agent/pair/register", json::array{json::object{{"status", 201}}}},
       {"/api/v1/agent/pair/status",
        json::array{json::object{{"status", 200}, {"body", R"({"status": "pending"})"}}}}});
  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url("127.0.0.1"), "old-token");
  auto options = desktop_agent_options(dir, bluez, desktop.display(), &desk);
  options.environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");  // no xdg-open of a test
  testing::ChildProcess agent(agent_command(dir), options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  auto menu_has = [&](const std::string& item) {
    const auto looks = desk.item_looks();
    if (looks.empty()) {
      return false;
    }
    const auto& menu = looks.back().at("menu").as_array();
    return std::find(menu.begin(), menu.end(), json::value(item)) != menu.end();
  };
  ASSERT_TRUE(eventually([&] { return menu_has("Pair again…"); }, 30.0)) << log();
  desk.command("click Pair again…");
  ASSERT_TRUE(eventually([&] { return menu_has("Open the pairing page"); }, 30.0)) << log();
  const std::string opened = "Could not open a web browser";
  const auto before = count_of(log(), opened);
  desk.command("click Open the pairing page");
  ASSERT_TRUE(eventually([&] { return count_of(log(), opened) == before + 1; })) << log();
  EXPECT_NE(log().find("?pair="), std::string::npos) << log();
  desk.command("activate");
  ASSERT_TRUE(eventually([&] { return count_of(log(), opened) == before + 2; })) << log();
  EXPECT_FALSE(maps_qt(agent.pid()));
  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << log();
}

// Debian's xfce4-panel, a real StatusNotifierItem host: the icon shows there in each status colour
// (the screenshots are kept in the build folder), from the agent's own loop: no Qt library is
// mapped and no thread is added to those of an agent without a tray.
TEST(TrayDesktop, OnARealPanelTheIconTakesEachColourWithoutQt) {
  testing::XSession desktop(false);
  testing::FakeDesktopBus desk({true, std::nullopt});
  testing::XfcePanel panel(desktop.display(), desk.bus_address());
  testing::FakeBluez bluez(ONE_DISPLAY);
  testing::LoopbackCloud cloud({true, {}, {}, 30.0});
  auto live_status = [&](const char* body) {
    cloud.script({{"/api/v1/agent/live-status",
                   json::array{json::object{{"status", 200}, {"body", body}}}}});
  };
  live_status(R"({"busy": true, "payload": "In a meeting"})");
  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url("127.0.0.1"), "tray-token");
  auto options = desktop_agent_options(dir, bluez, desktop.display(), &desk);
  testing::ChildProcess agent(agent_command(dir), options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  struct Look {
    const char* name;
    const char* rgb;
    std::function<void()> cause;
  };
  const std::vector<Look> looks = {
      {"busy", "239,68,68", [] {}},
      {"upcoming", "245,158,11", [&] { live_status(R"({"busy": false, "upcoming": true})"); }},
      {"free", "34,197,94", [&] { live_status(R"({"busy": false})"); }},
      // The adapter switched off: the link is down, the icon grey.
      {"offline", "156,163,175",
       [&] {
         bluez.configure(R"({"powered": false, "devices": [
           {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
       }},
  };
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    look.cause();
    const auto screenshot = fs::current_path() / (std::string("tray-panel-") + look.name + ".png");
    EXPECT_TRUE(eventually(
        [&] { return desktop.screenshot(screenshot) && pixels_of(screenshot, look.rgb) > 20; },
        30.0))
        << screenshot << log();
  }
  EXPECT_FALSE(maps_qt(agent.pid()));
  const int threads = threads_of(agent.pid());
  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << log();

  // The same agent without a graphical session, once its link and its cloud loop are up.
  bluez.configure(R"({"devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  testing::TempDir headless_dir;
  auto headless_options = desktop_agent_options(headless_dir, bluez, "");  // DISPLAY empty
  testing::ChildProcess headless(agent_command(dir), headless_options);
  auto headless_log = [&] { return testing::read_file(headless_dir / "agent.log"); };
  const int polls = testing::live_status_polls(cloud);
  ASSERT_TRUE(eventually([&] {
    return headless_log().find("event=ble.connected") != std::string::npos &&
           testing::live_status_polls(cloud) > polls + 2;
  })) << headless_log();
  EXPECT_NE(headless_log().find("Running without a tray icon"), std::string::npos);
  EXPECT_EQ(threads, threads_of(headless.pid())) << "threads beside the tray, and without one";
  EXPECT_EQ(headless.stop(SIGTERM, 15.0), 0) << headless_log();
}

}  // namespace
}  // namespace quavir_agent
