#include "app/event_log.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "virtual_loop.hpp"

namespace quavir_agent::app {
namespace {

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
  }
  void TearDown() override { log::configure_logging(log::Level::info); }

  // The lines at INFO and above since the last call, without their time stamps.
  std::vector<std::string> told() {
    std::vector<std::string> out;
    std::istringstream in(lines_.str());
    for (std::string line; std::getline(in, line);) {
      const auto text = line.substr(24);
      if (!text.starts_with("DEBUG")) {
        out.push_back(text);
      }
    }
    lines_.str("");
    return out;
  }
  void failed_attempt() {
    log_({events::BleConnecting{"AA"}});
    log_({events::BleError{"AA", "Device AA not found", std::nullopt}});
  }

  testing::VirtualLoop loop_;
  std::ostringstream lines_;
  EventLog log_{log::get_logger("app")};
};

// A display away for an hour: one line when it goes, reminders at 1, 2, 4, 8, 16 and 32 minutes,
// and one when it takes a text again; not a line per attempt.
TEST_F(EventLogTest, ADisplayAwayIsToldOnceWithRemindersAndWhenItIsBack) {
  failed_attempt();
  EXPECT_EQ(told(), (std::vector<std::string>{
                        "INFO app The display AA cannot be reached (Device AA not found); the "
                        "agent keeps trying",
                        "INFO app event=ble.error payload={'address': 'AA', 'error': 'Device AA "
                        "not found'}"}));
  std::vector<double> reminders;
  for (int attempt = 1; attempt <= 720; ++attempt) {  // every 5 s for an hour
    loop_.advance(5.0);
    failed_attempt();
    if (!told().empty()) {
      reminders.push_back(attempt * 5.0);
    }
  }
  EXPECT_EQ(reminders, (std::vector<double>{60, 180, 420, 900, 1860}));

  // A display that takes the link but not the text is still away.
  log_({events::BleConnected{"AA"}});
  log_({events::BleDisconnected{"AA"}});
  EXPECT_TRUE(told().empty());

  log_({events::BleConnected{"AA"}});
  log_.reached();
  log_({events::BlePayloadSent{"AA", {'O', 'K'}}});
  const auto back = told();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], "INFO app The display AA is reached again, after 1 h");
  EXPECT_TRUE(back[1].starts_with("INFO app event=ble.payload_sent")) << back[1];

  // The next spell starts afresh, with its reminder a minute later.
  failed_attempt();
  EXPECT_EQ(told().size(), 2u);
  loop_.advance(60.0);
  failed_attempt();
  ASSERT_EQ(told().size(), 1u);
}

// A display that takes the link but answers no write (the sync after each connection fails, with
// no event of its own) is told from its second unanswered link; its links then go to DEBUG. A
// link that is answered (a brief drop) is not a spell.
TEST_F(EventLogTest, ADisplayThatTakesTheLinkButAnswersNoWriteIsToldOnce) {
  log_({events::BleConnected{"AA"}});
  log_.reached();
  log_({events::BleDisconnected{"AA"}});
  log_({events::BleConnected{"AA"}});
  log_.reached();
  EXPECT_EQ(told().size(), 3u);  // the three events, no spell

  log_({events::BleDisconnected{"AA"}});
  log_({events::BleConnected{"AA"}});
  log_({events::BleDisconnected{"AA"}});
  EXPECT_EQ(told().size(), 3u);  // one unanswered link: still a line each
  log_({events::BleConnected{"AA"}});
  EXPECT_EQ(told(), (std::vector<std::string>{
                        "INFO app The display AA takes the link but answers no write; the agent "
                        "keeps trying",
                        "INFO app event=ble.connected payload={'address': 'AA'}"}));
  for (int i = 0; i < 10; ++i) {
    loop_.advance(5.0);
    log_({events::BleDisconnected{"AA"}});
    log_({events::BleConnected{"AA"}});
  }
  EXPECT_TRUE(told().empty());
  log_.reached();
  EXPECT_EQ(told(),
            std::vector<std::string>{"INFO app The display AA is reached again, after 50 s"});
}

}  // namespace
}  // namespace quavir_agent::app
