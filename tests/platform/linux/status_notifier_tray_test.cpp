// The tray icon as a StatusNotifierItem against the fake desktop's watcher and host on a private
// session bus: what the host reads, what its clicks do, and a panel that comes late or again.

#include "platform/linux/status_notifier_tray.hpp"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "async/clock.hpp"
#include "fake_desktop_bus.hpp"
#include "log/logging.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::platform {
namespace {

namespace json = boost::json;

constexpr const char* DASHBOARD = "https://dash.test/home";

class StatusNotifierTrayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tray_.reset();
    bus_.reset();
    loop_.run_ready();
  }

  StatusNotifierTray& open(const testing::FakeDesktopBus& desk) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desk.bus_address().c_str(), 1);
    std::string why_not;
    bus_ = dbus::SystemBus::open(loop_.executor(), why_not, dbus::SystemBus::Kind::session);
    EXPECT_TRUE(bus_) << why_not;
    StatusNotifierTray::Options options;
    options.dashboard_url = DASHBOARD;
    options.version = "9.8.7";
    options.info = [this](const std::string& message) { said_ += message + "\n"; };
    tray_ = std::make_unique<StatusNotifierTray>(bus_, std::move(options));
    tray_->register_open_page([this](const std::string& url) { opened_.push_back(url); });
    return *tray_;
  }

  // The host's latest look of the item, once one is recorded.
  static std::optional<json::object> look(const testing::FakeDesktopBus& desk) {
    const auto looks = desk.item_looks();
    return looks.empty() ? std::nullopt : std::optional(looks.back());
  }
  static bool menu_has(const json::object& look, const std::string& label) {
    const auto& menu = look.at("menu").as_array();
    return std::find(menu.begin(), menu.end(), json::value(label)) != menu.end();
  }
  // Runs the loop until `done`; a failure names what the desktop saw and what the tray said.
  void wait_for(const std::function<bool()>& done, const testing::FakeDesktopBus& desk) {
    try {
      loop_.run_until(done, 30.0);
    } catch (const std::exception& e) {
      std::string records;
      for (const auto& record : desk.records()) {
        records += json::serialize(record) + "\n";
      }
      FAIL() << e.what() << "\nthe desktop saw:\n" << records << "the tray said:\n" << said_;
    }
  }

  testing::VirtualLoop loop_;
  // The bus's answers come in real time: the loop waits for them instead of jumping its clock.
  async::detail::ExternalWork outside_;
  std::shared_ptr<dbus::SystemBus> bus_;
  std::unique_ptr<StatusNotifierTray> tray_;
  std::string said_;
  std::vector<std::string> opened_;
};

// The host reads the status as the tooltip, the colour from the icon's pixels and the menu's items
// (an underscore in a status is not taken for a mnemonic), each time the item says that it
// changed; the item is registered under a bus name of its own.
TEST_F(StatusNotifierTrayTest, TheHostSeesTheStatusAndItsChanges) {
  testing::FakeDesktopBus desk({false, 0.0});
  auto& tray = open(desk);
  wait_for([&] { return look(desk) && tray.shown(); }, desk);
  EXPECT_EQ(look(desk)->at("tooltip").as_string(), "QUAVIR · Starting…");
  EXPECT_EQ(look(desk)->at("colour").as_string(), "#9ca3af");
  const auto registered = desk.calls("RegisterStatusNotifierItem");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].at("service").as_string(), tray.service());
  EXPECT_FALSE(registered[0].contains("refused"));

  struct Case {
    std::string text;
    desktop::TrayWord word;
    std::string reason;
    std::string colour;
  };
  const std::vector<Case> cases = {
      {"QUAVIR · BUSY · In a meeting", desktop::TrayWord::busy, "The camera is in use (cheese)",
       "#ef4444"},
      {"QUAVIR · UPCOMING", desktop::TrayWord::upcoming,
       "A meeting is coming, says your QUAVIR account", "#f59e0b"},
      {"QUAVIR · FREE · on_call", desktop::TrayWord::free, "", "#22c55e"},
      {"QUAVIR · Disconnected", desktop::TrayWord::offline, "", "#9ca3af"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tray.set_status(c.text, c.word);
    tray.set_reason(c.reason);
    wait_for(
        [&] {
          const auto seen = look(desk);
          return seen && seen->at("tooltip").as_string() == c.text &&
                 seen->at("colour").as_string() == c.colour;
        },
        desk);
    const auto seen = *look(desk);
    const auto& menu = seen.at("menu").as_array();
    ASSERT_GE(menu.size(), 2u);
    EXPECT_EQ(menu[0].as_string(), c.text);
    EXPECT_EQ(menu[1].as_string(), c.reason.empty() ? "Open Dashboard" : c.reason);
  }
  // The menu's items come and go with what the agent offers.
  EXPECT_FALSE(menu_has(*look(desk), "Unlink this computer…"));
  EXPECT_FALSE(menu_has(*look(desk), "Pair again…"));
  tray.register_unlink([] {});
  tray.set_action("Pair again…", [] {});
  wait_for(
      [&] {
        return menu_has(*look(desk), "Unlink this computer…") &&
               menu_has(*look(desk), "Pair again…");
      },
      desk);
  tray.set_action({}, {});
  wait_for([&] { return !menu_has(*look(desk), "Pair again…"); }, desk);
  EXPECT_TRUE(menu_has(*look(desk), "QUAVIR agent 9.8.7"));
}

// What the host's clicks do: the icon's click does the menu's action while there is one, else
// opens the dashboard (once for a burst of clicks); "Unlink" in its submenu unlinks, "Cancel" does
// nothing; Quit quits.
TEST_F(StatusNotifierTrayTest, ClicksDoWhatTheMenuSays) {
  testing::FakeDesktopBus desk({false, 0.0});
  auto& tray = open(desk);
  int quits = 0;
  int unlinks = 0;
  int actions = 0;
  tray.register_quit([&] { ++quits; });
  tray.register_unlink([&] { ++unlinks; });
  wait_for([&] { return look(desk) && menu_has(*look(desk), "Unlink this computer…"); }, desk);

  desk.command("activate");
  wait_for([&] { return opened_.size() == 1; }, desk);
  EXPECT_EQ(opened_[0], DASHBOARD);
  desk.command("activate");    // at once again: a burst opens the page once
  desk.command("click Quit");  // after it, in order
  wait_for([&] { return quits == 1; }, desk);
  EXPECT_EQ(opened_.size(), 1u);

  tray.set_action("Open the pairing page", [&] { ++actions; });
  wait_for([&] { return menu_has(*look(desk), "Open the pairing page"); }, desk);
  desk.command("activate");
  wait_for([&] { return actions == 1; }, desk);
  desk.command("click Open the pairing page");
  wait_for([&] { return actions == 2; }, desk);
  EXPECT_EQ(opened_.size(), 1u);

  loop_.advance(3.0);
  desk.command("click Cancel");
  desk.command("click Open Dashboard");
  wait_for([&] { return opened_.size() == 2; }, desk);
  EXPECT_EQ(unlinks, 0);
  desk.command("click Unlink");
  wait_for([&] { return unlinks == 1; }, desk);
  desk.command("click Quit");
  wait_for([&] { return quits == 2; }, desk);
  EXPECT_EQ(actions, 2);
  EXPECT_EQ(unlinks, 1);
}

// A panel that comes after the agent, then starts again: the item waits without a word more than
// one line, is registered when the watcher comes and again when it comes back, and its look is
// read anew; the item goes from the host when the tray goes.
TEST_F(StatusNotifierTrayTest, APanelThatComesLateOrAgainGetsTheItem) {
  testing::FakeDesktopBus desk({false, 1.0});
  auto& tray = open(desk);
  tray.set_status("QUAVIR · BUSY", desktop::TrayWord::busy);
  wait_for([&] { return said_.find("No system tray yet") != std::string::npos; }, desk);
  EXPECT_FALSE(tray.shown());
  wait_for([&] { return tray.shown() && look(desk); }, desk);
  EXPECT_NE(said_.find("A system tray has appeared: the icon is shown"), std::string::npos)
      << said_;
  EXPECT_EQ(look(desk)->at("colour").as_string(), "#ef4444");
  const auto looks = desk.item_looks().size();

  desk.command("restart-watcher");
  wait_for([&] { return desk.calls("RegisterStatusNotifierItem").size() == 2; }, desk);
  wait_for([&] { return tray.shown() && desk.item_looks().size() > looks; }, desk);
  EXPECT_EQ(look(desk)->at("tooltip").as_string(), "QUAVIR · BUSY");
  EXPECT_NE(said_.find("The system tray has gone"), std::string::npos) << said_;

  tray_.reset();
  wait_for([&] { return !desk.records().empty() && desk.records().back().contains("item_gone"); },
           desk);
}

// Where the icon goes, as the desktop's hosts come and go over the seconds of the choice.
TEST(ChooseTrayHost, AWatcherTakesTheItemAnXTrayOrAnXSessionWithoutOneLeavesItToQt) {
  struct Case {
    const char* what;
    bool wayland;
    // Whether each is there from that many seconds on (a negative value: never).
    double watcher_from;
    double x_tray_from;
    bool bus = true;
    TrayHost host;
    double waited;
  };
  const std::vector<Case> cases = {
      {"a watcher", false, 0.0, -1.0, true, TrayHost::status_notifier, 0.0},
      {"a watcher and an X tray", false, 0.0, 0.0, true, TrayHost::status_notifier, 0.0},
      {"an X tray alone", false, -1.0, 0.0, true, TrayHost::qt, 0.0},
      {"a watcher that comes within the grace", false, 1.0, -1.0, true, TrayHost::status_notifier,
       1.0},
      {"an X tray that comes within the grace", false, -1.0, 2.0, true, TrayHost::qt, 2.0},
      {"an X session with no host in time", false, 5.0, -1.0, true, TrayHost::qt, 3.0},
      {"Wayland without a watcher yet", true, -1.0, -1.0, true, TrayHost::status_notifier, 0.0},
      {"no session bus", false, -1.0, -1.0, false, TrayHost::qt, 0.0},
      {"no session bus on Wayland", true, -1.0, -1.0, false, TrayHost::qt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    double now = 0.0;
    auto there = [&](double from) { return from >= 0.0 && now >= from - 1e-9; };
    TrayProbe probe;
    probe.watcher = [&]() -> std::optional<bool> {
      return c.bus ? std::optional(there(c.watcher_from)) : std::nullopt;
    };
    probe.x_tray = [&] { return there(c.x_tray_from); };
    probe.sleep = [&](double seconds) { now += seconds; };
    EXPECT_EQ(choose_tray_host(c.wayland, probe, 3.0, 0.5), c.host);
    EXPECT_DOUBLE_EQ(now, c.waited);
  }
}

}  // namespace
}  // namespace quavir_agent::platform
