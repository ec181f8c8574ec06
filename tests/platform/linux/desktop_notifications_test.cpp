// The desktop notifications against a fake notification service on a private session bus.

#include "platform/linux/desktop_notifications.hpp"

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

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override {
    notifications_.reset();
    loop_.run_ready();
    log::configure_logging(log::Level::info);
  }
  DesktopNotifications& open(const testing::FakeDesktopBus& desk) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desk.bus_address().c_str(), 1);
    std::string why_not;
    notifications_ = DesktopNotifications::open(loop_.executor(), why_not);
    EXPECT_TRUE(notifications_) << why_not;
    return *notifications_;
  }
  std::size_t calls(const testing::FakeDesktopBus& desk, const std::string& call) {
    return desk.calls(call).size();
  }

  std::ostringstream log_;
  testing::VirtualLoop loop_;
  // The bus's answers come in real time: the loop waits for them instead of jumping its clock.
  async::detail::ExternalWork bus_;
  std::unique_ptr<DesktopNotifications> notifications_;
};

// Shown, replaced in place under its number, closed; one shown again before the service has
// answered is replaced once the number comes, and one withdrawn before then is closed then.
TEST_F(DesktopNotificationsTest, ShowReplaceAndWithdrawByKey) {
  testing::FakeDesktopBus desk({});
  auto& notifications = open(desk);
  // Nothing runs the loop between these calls, so neither number has come yet; the service's
  // answers come in the order of the calls.
  notifications.show("a", NoticeKind::request, "First", "one", std::nullopt);
  notifications.show("a", NoticeKind::request, "First", "one, again", std::nullopt);
  notifications.show("b", NoticeKind::request, "Second", "two", std::nullopt);
  notifications.withdraw("b");
  loop_.run_until(
      [&] { return calls(desk, "Notify") == 3 && calls(desk, "CloseNotification") == 1; }, 10.0);
  notifications.withdraw("a");
  notifications.withdraw("never shown");
  loop_.run_until([&] { return calls(desk, "CloseNotification") == 2; }, 10.0);

  const auto notify = desk.calls("Notify");
  ASSERT_EQ(notify.size(), 3u);
  EXPECT_EQ(notify[0].at("app").as_string(), "QUAVIR");
  EXPECT_EQ(notify[0].at("summary").as_string(), "First");
  EXPECT_EQ(notify[0].at("body").as_string(), "one");
  EXPECT_EQ(notify[1].at("body").as_string(), "two");
  EXPECT_EQ(notify[1].at("replaces_id").as_int64(), 0);
  EXPECT_EQ(notify[2].at("body").as_string(), "one, again");
  EXPECT_EQ(notify[2].at("replaces_id"), notify[0].at("id"));  // replaced in place
  const auto close = desk.calls("CloseNotification");
  ASSERT_EQ(close.size(), 2u);
  EXPECT_EQ(close[0].at("id"), notify[1].at("id"));
  EXPECT_EQ(close[1].at("id"), notify[0].at("id"));
}

// A button's work runs when the service says it was pressed, or the notice's body was clicked
// (the default action), for that notification only.
TEST_F(DesktopNotificationsTest, AButtonOrAClickOnTheNoticeRunsItsWork) {
  testing::FakeDesktopBus desk({});
  auto& notifications = open(desk);
  int pressed = 0;
  notifications.show("a", NoticeKind::problem, "Linked no more", "Pair again?",
                     NotificationAction{"Pair again", [&] { ++pressed; }});
  notifications.show("b", NoticeKind::request, "Other", "no button", std::nullopt);
  loop_.run_until([&] { return calls(desk, "Notify") == 2; }, 10.0);
  const auto notify = desk.calls("Notify");
  EXPECT_EQ(notify[0].at("actions"), (json::array{"default", "Pair again", "act", "Pair again"}));
  EXPECT_TRUE(notify[1].at("actions").as_array().empty());
  desk.command("invoke " + std::to_string(notify[1].at("id").as_int64()) + " act");
  desk.command("invoke " + std::to_string(notify[0].at("id").as_int64()) + " other");
  desk.command("invoke " + std::to_string(notify[0].at("id").as_int64()) + " act");
  loop_.run_until([&] { return pressed == 1; }, 10.0);
  desk.command("invoke " + std::to_string(notify[0].at("id").as_int64()) + " default");
  loop_.run_until([&] { return pressed == 2; }, 10.0);
  loop_.advance(0.5);
  EXPECT_EQ(pressed, 2);
}

// Every notice wants something of the person: it never expires and stays after its button is
// pressed, until the agent withdraws it. A problem carries a warning icon, not the agent's own.
TEST_F(DesktopNotificationsTest, NoticesStayUntilWithdrawnAndProblemsLookLikeProblems) {
  testing::FakeDesktopBus desk({});
  auto& notifications = open(desk);
  notifications.show("pairing", NoticeKind::request, "Pair", "code", std::nullopt);
  notifications.show("away", NoticeKind::problem, "Away", "display", std::nullopt);
  loop_.run_until([&] { return calls(desk, "Notify") == 2; }, 10.0);
  const auto notify = desk.calls("Notify");
  for (const auto& shown : notify) {
    EXPECT_EQ(shown.at("timeout").as_int64(), 0) << shown;
    EXPECT_EQ(shown.at("hints").at("resident"), json::value(true)) << shown;
    EXPECT_EQ(shown.at("hints").at("urgency").as_int64(), 1) << shown;
    EXPECT_EQ(shown.at("hints").at("desktop-entry").as_string(), "quavir-agent") << shown;
  }
  EXPECT_EQ(notify[0].at("icon").as_string(), "quavir-agent");
  EXPECT_EQ(notify[1].at("icon").as_string(), "dialog-warning");
}

TEST_F(DesktopNotificationsTest, NoServiceIsSaidOnce) {
  testing::FakeDesktopBus desk({false, std::nullopt, 0.0});
  auto& notifications = open(desk);
  notifications.show("a", NoticeKind::request, "One", "", std::nullopt);
  notifications.show("b", NoticeKind::request, "Two", "", std::nullopt);
  loop_.run_until([&] { return log_.str().find("are not shown") != std::string::npos; }, 30.0);
  loop_.advance(1.0);
  const auto text = log_.str();
  EXPECT_NE(text.find("INFO app Desktop notifications are not shown: "), std::string::npos) << text;
  EXPECT_EQ(text.find("are not shown"), text.rfind("are not shown")) << text;
}

// A notification service that starts after the agent (or starts again) shows what is still wanted,
// as it is now; what was withdrawn meanwhile is not shown.
TEST_F(DesktopNotificationsTest, AServiceThatComesLaterShowsWhatIsStillWanted) {
  testing::FakeDesktopBus desk({true, std::nullopt, 1.5});
  auto& notifications = open(desk);
  notifications.show("a", NoticeKind::request, "Wanted", "first text", std::nullopt);
  notifications.show("b", NoticeKind::request, "Withdrawn", "", std::nullopt);
  loop_.run_until([&] { return log_.str().find("are not shown") != std::string::npos; }, 10.0);
  notifications.show("a", NoticeKind::request, "Wanted", "second text", std::nullopt);
  notifications.withdraw("b");
  loop_.run_until([&] { return calls(desk, "Notify") == 1; }, 30.0);
  loop_.advance(0.5);
  const auto notify = desk.calls("Notify");
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(notify[0].at("body").as_string(), "second text");
  EXPECT_EQ(notify[0].at("replaces_id").as_int64(), 0);
  EXPECT_TRUE(desk.calls("CloseNotification").empty());
}

TEST(DesktopNotificationsOpen, NoSessionBusIsAReason) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  testing::VirtualLoop loop;
  std::string why_not;
  EXPECT_FALSE(DesktopNotifications::open(loop.executor(), why_not));
  EXPECT_NE(why_not.find("the session bus cannot be reached"), std::string::npos) << why_not;
}

}  // namespace
}  // namespace quavir_agent::platform
