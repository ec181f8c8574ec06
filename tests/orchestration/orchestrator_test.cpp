#include "orchestration/orchestrator.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ble/simulated.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::orchestration {
namespace {

using async::Awaitable;
using ble::DisplayCall;
using ble::InMemoryDisplay;
using domain::HardwareSnapshot;
using domain::LiveStatus;
using testing::VirtualLoop;

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::BleSettings settings;
    settings.device_address = "AA";
    settings.characteristic_uuid = "cc";
    link_ = std::make_unique<ble::BleClient>(loop_.executor(), settings, bus_,
                                             ble::BleClient::Platform{display_ptr_, nullptr});
    orchestrator_ = std::make_unique<AgentOrchestrator>(loop_.executor(), bus_, machine_, *link_);
    auto record = [this](const events::AgentEvent& e) -> async::Pending {
      topics_.emplace_back(to_string(e.topic()));
      return std::nullopt;
    };
    subscription_ = bus_.subscribe_all(record);
  }
  void TearDown() override {
    loop_.run(orchestrator_->close());
    display_.write_fault = nullptr;  // the stop's offline text must not meet a test's gone locals
    loop_.run(link_->stop_persistent_connection());
  }

  void start_link() {
    link_->start_persistent_connection();
    loop_.run_ready();
  }
  // Pushes the combined state and returns the text written to the display.
  std::string push(std::optional<LiveStatus> given = std::nullopt) {
    const auto before = display_.writes().size();
    orchestrator_->push_combined_state(given);
    loop_.run(orchestrator_->wait_for_sends());
    if (display_.writes().size() != before + 1) {
      ADD_FAILURE() << "nothing written";
      return "";
    }
    const auto& data = display_.writes().back().data;
    return std::string(data.begin(), data.end());
  }
  void hardware(bool busy) {
    HardwareSnapshot snapshot;
    snapshot.microphone_in_use = busy;
    loop_.run(orchestrator_->handle_snapshot(snapshot));
    loop_.run(orchestrator_->wait_for_sends());
  }

  VirtualLoop loop_;
  events::AsyncEventBus bus_;
  events::Subscription subscription_;
  domain::PresenceStateMachine machine_;
  std::shared_ptr<InMemoryDisplay> display_ptr_ = std::make_shared<InMemoryDisplay>("AA");
  InMemoryDisplay& display_ = *display_ptr_;
  std::unique_ptr<ble::BleClient> link_;
  std::unique_ptr<AgentOrchestrator> orchestrator_;
  std::vector<std::string> topics_;
};

TEST_F(OrchestratorTest, CombinedStateTable) {
  start_link();
  struct Case {
    bool hardware_busy;
    std::optional<LiveStatus> given;
    const char* expected;
  };
  const Case cases[] = {
      {true, LiveStatus{false, true, "Meeting in 5 min"}, "BUSY"},
      {true, std::nullopt, "BUSY"},
      {false, std::nullopt, "FREE"},
      {false, LiveStatus{false, false, "ignored"}, "FREE"},
      {false, LiveStatus{true, false, "In a call"}, "In a call"},
      {false, LiveStatus{true, false, std::nullopt}, "BUSY"},
      {false, LiveStatus{false, true, "UPCOMING 14:00"}, "UPCOMING 14:00"},
      {false, LiveStatus{false, true, std::nullopt}, "FREE"},
      {false, LiveStatus{true, true, "Besprechung – Raum 3"}, "Besprechung – Raum 3"},
  };
  for (const auto& c : cases) {
    if (c.hardware_busy != orchestrator_->last_hw_busy()) {
      hardware(c.hardware_busy);
    }
    EXPECT_EQ(push(c.given), c.expected);
  }
}

// A cloud text longer than the display takes is never written, nor left unwritten: the status
// word stands in for it, and the log says why once.
TEST_F(OrchestratorTest, ACloudTextTooLongForTheDisplayShowsTheStatusWordLoggedOnce) {
  std::ostringstream log;
  log::configure_logging(log::Level::info, std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  start_link();
  const std::string title(513, 'x');
  EXPECT_EQ(push(LiveStatus{true, false, title}), "BUSY");
  EXPECT_EQ(push(LiveStatus{true, false, title}), "BUSY");
  EXPECT_EQ(push(LiveStatus{false, true, title}), "FREE");  // as an upcoming without a text
  EXPECT_EQ(push(LiveStatus{true, false, std::string(512, 'y')}), std::string(512, 'y'));
  const std::string said =
      "WARNING quavir_agent.detection.service The cloud's text has 513 "
      "bytes, more than the display takes (512); it shows BUSY instead";
  const auto text = log.str();
  EXPECT_NE(text.find(said), std::string::npos) << text;
  EXPECT_EQ(text.find(said), text.rfind(said)) << text;
  log::configure_logging(log::Level::info);
}

TEST_F(OrchestratorTest, StoredStatusCountsForLessThan900Seconds) {
  start_link();
  orchestrator_->record_live_status({true, false, "In a call"});
  loop_.advance(899.9);
  EXPECT_EQ(push(), "In a call");
  loop_.advance(0.1);
  EXPECT_EQ(push(), "FREE");
  // A record given by the caller is used whatever is stored.
  EXPECT_EQ(push(LiveStatus{true, false, "Given"}), "Given");
}

TEST_F(OrchestratorTest, OnlyAChangeOfOccupancyIsPublishedAndSent) {
  start_link();
  topics_.clear();
  hardware(false);  // the machine starts FREE: no change
  EXPECT_EQ(topics_, (std::vector<std::string>{"detection.updated"}));
  EXPECT_FALSE(orchestrator_->send_pending());

  hardware(true);
  EXPECT_EQ(topics_, (std::vector<std::string>{"detection.updated", "detection.updated",
                                               "occupancy.changed", "ble.payload_sent"}));
  EXPECT_EQ(display_.writes().back().data, ble::to_bytes("BUSY"));
  EXPECT_TRUE(orchestrator_->last_hw_busy());
}

// A status set by hand is written at once and stays while the hardware and the cloud change (the
// events still go out); when it goes, the combined state of that moment is written.
TEST_F(OrchestratorTest, AStatusSetByHandHoldsTheDisplayUntilItGoes) {
  start_link();
  orchestrator_->record_live_status({true, false, "In a meeting"});
  orchestrator_->set_manual(domain::ManualStatus{domain::StatusWord::free, "", std::nullopt});
  loop_.run(orchestrator_->wait_for_sends());
  EXPECT_EQ(display_.writes().back().data, ble::to_bytes("FREE"));
  const auto writes = display_.writes().size();
  topics_.clear();
  hardware(true);
  EXPECT_EQ(display_.writes().size(), writes);  // the display does not move
  EXPECT_EQ(topics_, (std::vector<std::string>{"detection.updated", "occupancy.changed"}));
  EXPECT_EQ(push(LiveStatus{false, true, "Standup"}), "FREE");  // a cloud poll's push

  orchestrator_->set_manual(domain::ManualStatus{domain::StatusWord::busy, "Focus time", 1000});
  loop_.run(orchestrator_->wait_for_sends());
  EXPECT_EQ(display_.writes().back().data, ble::to_bytes("Focus time"));
  ASSERT_TRUE(orchestrator_->manual_status());
  EXPECT_EQ(orchestrator_->manual_status()->text, "Focus time");

  orchestrator_->set_manual(std::nullopt);
  loop_.run(orchestrator_->wait_for_sends());
  EXPECT_EQ(display_.writes().back().data, ble::to_bytes("BUSY"));  // the hardware's, now
  EXPECT_FALSE(orchestrator_->manual_status());
}

// While one send waits for the link, later pushes coalesce: only the newest waits behind it, so
// the display ends on the current payload without a burst of stale ones.
TEST_F(OrchestratorTest, PushesWhileTheLinkIsDownCoalesceToTheNewest) {
  display_.reachable = false;
  start_link();
  orchestrator_->record_live_status({true, false, "first"});
  orchestrator_->push_combined_state();
  orchestrator_->push_combined_state(LiveStatus{true, false, "second"});
  orchestrator_->push_combined_state(LiveStatus{true, false, "third"});
  EXPECT_TRUE(orchestrator_->send_pending());

  loop_.advance(8.0);
  display_.reachable = true;
  loop_.advance(2.0);  // the loop's next pass connects
  loop_.run(orchestrator_->wait_for_sends());
  std::vector<std::string> written;
  for (const auto& w : display_.writes()) {
    written.emplace_back(w.data.begin(), w.data.end());
  }
  EXPECT_EQ(written, (std::vector<std::string>{"third"}));
  EXPECT_FALSE(orchestrator_->send_pending());
  EXPECT_LT(loop_.now() - 1000.0, 60.0);
}

// The same state pushed twice while the link comes up (the start-up push, then the first
// connection's re-sync) is written once; pushed again later (the display heartbeat), it is
// written again.
TEST_F(OrchestratorTest, ASendBehindOneThatWroteTheSameBytesWritesNothing) {
  display_.reachable = false;
  start_link();
  const LiveStatus meeting{true, false, "In a meeting"};
  orchestrator_->push_combined_state(meeting);
  orchestrator_->push_combined_state(meeting);
  loop_.advance(3.0);
  display_.reachable = true;
  loop_.advance(5.0);
  loop_.run(orchestrator_->wait_for_sends());
  auto written = [this] {
    std::vector<std::string> texts;
    for (const auto& w : display_.writes()) {
      if (w.with_response) {  // not the keepalives
        texts.emplace_back(w.data.begin(), w.data.end());
      }
    }
    return texts;
  };
  EXPECT_EQ(written(), (std::vector<std::string>{"In a meeting"}));
  EXPECT_EQ(push(meeting), "In a meeting");
  EXPECT_EQ(written(), (std::vector<std::string>{"In a meeting", "In a meeting"}));
}

TEST_F(OrchestratorTest, PushNeverWaitsForTheWrite) {
  start_link();
  display_.reachable = false;
  display_.drop_link();
  loop_.run(link_->disconnect());
  const double start = loop_.now();
  loop_.run(orchestrator_->handle_snapshot(HardwareSnapshot{true, false, "t"}));
  EXPECT_DOUBLE_EQ(loop_.now(), start);
  EXPECT_FALSE(!orchestrator_->send_pending());
}

TEST_F(OrchestratorTest, FailingOccupancyHandlerLeavesTheHardwareFlagAndSendsNothing) {
  start_link();
  auto failing = [](const events::AgentEvent&) -> async::Pending {
    throw std::runtime_error("consumer failed");
  };
  auto subscription = bus_.subscribe(events::EventTopic::OCCUPANCY_CHANGED, failing);
  EXPECT_THROW(loop_.run(orchestrator_->handle_snapshot(HardwareSnapshot{true, false, "t"})),
               std::runtime_error);
  EXPECT_EQ(machine_.current_status(), domain::OccupancyStatus::BUSY);
  EXPECT_FALSE(orchestrator_->last_hw_busy());
  EXPECT_FALSE(orchestrator_->send_pending());
}

TEST_F(OrchestratorTest, EscapingSendFailureIsLoggedAndLaterSendsGoOn) {
  start_link();
  // A failed write drops the link, and a platform disconnect that fails ends write_now with it.
  bool fail = true;
  display_.write_fault = [&fail](const InMemoryDisplay::TimedWrite&) -> std::optional<std::string> {
    return std::exchange(fail, false) ? std::optional<std::string>("GATT error") : std::nullopt;
  };
  display_.fail_calls(DisplayCall::disconnect, "adapter gone");
  std::ostringstream logged;
  log::configure_logging(log::Level::info,
                         std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  hardware(true);
  display_.fail_calls(DisplayCall::disconnect, std::nullopt);
  hardware(false);
  log::configure_logging(log::Level::info);
  EXPECT_NE(logged.str().find(
                " WARNING quavir_agent.detection.service BLE send task failed: adapter gone\n"),
            std::string::npos)
      << logged.str();
  ASSERT_FALSE(display_.writes().empty());
  EXPECT_EQ(display_.writes().back().data, ble::to_bytes("FREE"));
}

}  // namespace
}  // namespace quavir_agent::orchestration
