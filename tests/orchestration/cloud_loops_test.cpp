#include "orchestration/cloud_loops.hpp"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ble/simulated.hpp"
#include "scripted_cloud.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::orchestration {
namespace {

using domain::LiveStatus;
using Reply = testing::ScriptedCloud::Reply;

// Records what the loops ask of the orchestrator.
struct RecordingState final : CombinedState {
  void push_combined_state(std::optional<LiveStatus> api_data) override {
    pushes.push_back(api_data);
  }
  void record_live_status(LiveStatus status) override { recorded.push_back(std::move(status)); }
  bool send_pending() const noexcept override { return pending; }
  bool last_hw_busy() const noexcept override { return hw_busy; }

  std::vector<std::optional<LiveStatus>> pushes;
  std::vector<LiveStatus> recorded;
  bool pending = false;
  bool hw_busy = false;
};

class CloudLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override {
    if (loops_) {
      loop_.run(loops_->stop_api_polling());
      loop_.run(loops_->close());
    }
    if (link_) {
      loop_.run(link_->stop_persistent_connection());
    }
    log::configure_logging(log::Level::info);
  }

  CloudLoops& start(double interval = 5.0, std::string token = "TOPSECRET-TOKEN") {
    config::ApiSettings api;
    api.url = "https://cloud.test/api/v1";
    api.token = std::move(token);
    api.poll_interval = util::Seconds(interval);
    config::BleSettings ble;
    ble.device_address = "AA";
    ble.characteristic_uuid = "cc";
    link_ = std::make_unique<ble::BleClient>(loop_.executor(), ble, bus_,
                                             ble::BleClient::Platform{display_, nullptr});
    loops_ =
        std::make_unique<CloudLoops>(loop_.executor(), api, state_, *link_, bus_, cloud_.factory());
    loops_->start_api_polling();
    return *loops_;
  }
  // The waits between the live-status polls so far.
  std::vector<double> poll_gaps() const {
    const auto polls = cloud_.requests_to("/agent/live-status");
    std::vector<double> gaps;
    for (std::size_t i = 1; i < polls.size(); ++i) {
      gaps.push_back(polls[i].at - polls[i - 1].at);
    }
    return gaps;
  }

  testing::VirtualLoop loop_;
  events::AsyncEventBus bus_;
  std::shared_ptr<ble::InMemoryDisplay> display_ = std::make_shared<ble::InMemoryDisplay>("AA");
  std::unique_ptr<ble::BleClient> link_;
  testing::ScriptedCloud cloud_;
  RecordingState state_;
  std::unique_ptr<CloudLoops> loops_;
  std::ostringstream log_;
};

TEST_F(CloudLoopsTest, BackOffAfterRejectedTokens) {
  cloud_.answer("/agent/live-status",
                {{401}, {401}, {401}, {401}, {500}, {401}, {200, R"({"busy": false})"}, {401}});
  start(5.0);
  loop_.advance(10 + 20 + 40 + 80 + 5 + 160 + 5 + 10 + 1);
  EXPECT_EQ(poll_gaps(), (std::vector<double>{10, 20, 40, 80, 5, 160, 5, 10}));
  EXPECT_NE(log_.str().find("WARNING quavir_agent.detection.service API token rejected (401) — "
                            "calendar/Slack integration disabled. Re-pair the agent to restore "
                            "it. Backing off 160s."),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(log_.str().find("TOPSECRET"), std::string::npos);
}

// A second start leaves the running loops alone: one poll per interval, not two.
TEST_F(CloudLoopsTest, StartingTwiceRunsTheLoopsOnce) {
  cloud_.answer("/agent/live-status", {{200, R"({"busy": false})"}});
  auto& loops = start(5.0);
  loops.start_api_polling();
  loop_.advance(21.0);
  EXPECT_EQ(poll_gaps(), (std::vector<double>{5, 5, 5, 5}));
}

// The loops keep to shared steps however long their requests take, so that the presence report
// comes due with a poll and the process wakes once for both; the two go over the one connection in
// turns, the second as soon as the first has its answer.
TEST_F(CloudLoopsTest, PollsAndPresenceReportsKeepToSharedSteps) {
  Reply slow_status{200, R"({"busy": false})"};
  slow_status.delay = 0.3;
  Reply slow_presence{201};
  slow_presence.delay = 0.7;
  cloud_.answer("/agent/live-status", {slow_status});
  cloud_.answer("/agent/presence", {slow_presence});
  const double epoch = loop_.now();
  start(5.0);
  loop_.advance(101.0);
  const auto polls = cloud_.requests_to("/agent/live-status");
  const auto presence = cloud_.requests_to("/agent/presence");
  ASSERT_EQ(polls.size(), 21u);
  ASSERT_EQ(presence.size(), 5u);
  EXPECT_EQ(cloud_.sessions_made, 1);
  // On the steps, to the clock's nanosecond, or right after the other request of the same step.
  for (std::size_t i = 0; i < polls.size(); ++i) {
    const double step = epoch + 5.0 * static_cast<double>(i);
    const auto& at = polls[i].at;
    if (i % 5 == 0 && std::abs(at - step) > 1e-8) {
      EXPECT_NEAR(at, presence[i / 5].at + 0.7, 1e-8) << "poll " << i;
    } else {
      EXPECT_NEAR(at, step, 1e-8) << "poll " << i;
    }
  }
  for (std::size_t i = 0; i < presence.size(); ++i) {
    const double step = epoch + 25.0 * static_cast<double>(i);
    const auto& at = presence[i].at;
    if (std::abs(at - step) > 1e-8) {
      EXPECT_NEAR(at, polls[5 * i].at + 0.3, 1e-8) << "presence " << i;
    }
  }
}

TEST_F(CloudLoopsTest, BackOffIsCappedAndNeverOverflows) {
  cloud_.answer("/agent/live-status", {{401}});
  start(1.0);
  // Past 1,100 rejections: 2 to the power of that count overflows a double, let alone an int.
  loop_.advance(2 + 4 + 8 + 16 + 32 + 64 + 128 + 256 + 300.0 * 1100);
  const auto gaps = poll_gaps();
  ASSERT_GT(gaps.size(), 1100u);
  EXPECT_EQ(std::vector<double>(gaps.begin(), gaps.begin() + 9),
            (std::vector<double>{2, 4, 8, 16, 32, 64, 128, 256, 300}));
  EXPECT_EQ(gaps.back(), 300.0);
}

// A service that asks for no wait at all still gets no more than one poll per interval.
TEST_F(CloudLoopsTest, RetryAfterDigitsAreObeyedBetweenTheIntervalAndTheCap) {
  cloud_.answer("/agent/live-status", {{401, "", {{"Retry-After", "45"}}},
                                       {401, "", {{"Retry-After", "0"}}},
                                       {401, "", {{"Retry-After", "000"}}},
                                       {401, "", {{"Retry-After", "3"}}},
                                       {401, "", {{"Retry-After", "900"}}},
                                       {401, "", {{"Retry-After", "1.5"}}},
                                       {401, "", {{"Retry-After", "-1"}}},
                                       {200, R"({"busy": false})"}});
  start(5.0);
  // The forms that are no number of seconds fall back to the doubling (its sixth and seventh).
  loop_.advance(45 + 5 + 5 + 5 + 300 + 300 + 300 + 1);
  EXPECT_EQ(poll_gaps(), (std::vector<double>{45, 5, 5, 5, 300, 300, 300}));
}

TEST_F(CloudLoopsTest, RetryAfterOfABusyOrUnavailableServiceIsObeyed) {
  const std::string meeting = R"({"busy": true, "payload": "A"})";
  cloud_.answer("/agent/live-status", {{200, meeting},
                                       {429, "", {{"Retry-After", "3600"}}},
                                       {503, "", {{"Retry-After", "120"}}},
                                       {503, "", {{"Retry-After", "0"}}},
                                       {429},
                                       {503, "", {{"Retry-After", "soon"}}},
                                       {200, meeting}});
  start(5.0);
  loop_.advance(5 + 1);
  ASSERT_TRUE(loops_->report().back_off_until.has_value());
  EXPECT_DOUBLE_EQ(testing::seconds_of(*loops_->report().back_off_until) - loop_.now(), 299.0);
  loop_.advance(300 + 120 + 1);  // the 503 that asks for no wait
  EXPECT_EQ(loops_->report().back_off_until, std::nullopt);
  loop_.advance(5 + 5 + 5 - 2);
  EXPECT_EQ(poll_gaps(), (std::vector<double>{5, 300, 120, 5, 5, 5}));
  // The status from before stays: the poll pushes nothing while the service waits, nor after it
  // (the display heartbeat's pushes carry no status).
  EXPECT_EQ(std::count_if(state_.pushes.begin(), state_.pushes.end(),
                          [](const auto& p) { return p.has_value(); }),
            1);
  EXPECT_EQ(log_.str().find("WARNING"), std::string::npos) << log_.str();
  // While it waits longer than the interval the report says so; a wait of one interval is none.
  EXPECT_EQ(loops_->report().back_off_until, std::nullopt);
  // Said once, not once a poll.
  const std::string said =
      "INFO quavir_agent.detection.service The service is busy (HTTP 429) "
      "and asked the agent to wait: polling again in 300s";
  EXPECT_NE(log_.str().find(said), std::string::npos) << log_.str();
  EXPECT_EQ(log_.str().find("The service is busy"), log_.str().rfind("The service is busy"));
}

TEST_F(CloudLoopsTest, AnyTwoHundredResetsTheCounterButOnlyReadableOnesAreKept) {
  cloud_.answer("/agent/live-status",
                {{401}, {401}, {200, "not json"}, {401}, {200, R"({"busy": false})"}, {401}});
  start(5.0);
  loop_.advance(10 + 20 + 5 + 10 + 5 + 1);
  EXPECT_EQ(poll_gaps(), (std::vector<double>{10, 20, 5, 10, 5}));
  ASSERT_EQ(state_.recorded.size(), 1u);  // only the readable answer
  EXPECT_TRUE(state_.pushes.empty());     // busy false, upcoming false: nothing changed
}

// A new meeting's text while busy reaches the display at once, not with the next heartbeat; a
// text while free shows nothing, and the same status again pushes nothing.
TEST_F(CloudLoopsTest, PushesWhenBusyUpcomingOrTheShownTextChange) {
  cloud_.answer("/agent/live-status", {
                                          {200, R"({"busy": false})"},
                                          {200, R"({"busy": false, "payload": "idle"})"},
                                          {200, R"({"busy": true, "payload": "A"})"},
                                          {200, R"({"busy": true, "payload": "A"})"},
                                          {200, R"({"busy": true, "payload": "B"})"},
                                          {200, R"({"busy": true, "upcoming": true})"},
                                          {200, R"({"busy": false, "upcoming": true})"},
                                          {200, "[]"},
                                          {503},
                                      });
  start(5.0);
  loop_.advance(45.0);
  EXPECT_EQ(state_.recorded.size(), 7u);
  EXPECT_EQ(state_.pushes, (std::vector<std::optional<LiveStatus>>{
                               LiveStatus{true, false, "A"}, LiveStatus{true, false, "B"},
                               LiveStatus{true, true, std::nullopt}}));
}

// After an outage longer than the staleness limit the display went back to the hardware's state,
// so the first status after it is pushed even when the poll had pushed the same one before.
TEST_F(CloudLoopsTest, StatusAfterAnOutageLongerThanTheStalenessLimitIsPushedAgain) {
  const std::string meeting = R"({"busy": true, "payload": "A"})";
  std::vector<Reply> replies{{200, meeting}};
  // 181 failed polls at 5 s: the next answer comes 905 s after the first.
  replies.insert(replies.end(), 180, Reply{0, "", {}, "connection refused"});
  replies.push_back({200, meeting});
  replies.push_back({200, meeting});
  cloud_.answer("/agent/live-status", replies);
  // The poll's own pushes, which carry its status (the display heartbeat's carry none).
  auto poll_pushes = [this] {
    return std::count_if(state_.pushes.begin(), state_.pushes.end(),
                         [](const auto& p) { return p.has_value(); });
  };
  start(5.0);
  loop_.advance(900.0);
  EXPECT_EQ(poll_pushes(), 1);
  loop_.advance(5.0);
  ASSERT_EQ(state_.recorded.size(), 2u);
  EXPECT_EQ(poll_pushes(), 2);
  loop_.advance(5.0);
  EXPECT_EQ(poll_pushes(), 2);  // then again only on a change
}

TEST_F(CloudLoopsTest, FailedPollsAreSilent) {
  cloud_.answer("/agent/live-status",
                {{0, "", {}, "connection refused"}, {0, "", {}, std::nullopt, 0.0, true}});
  start(5.0);
  loop_.advance(5.0);
  EXPECT_EQ(cloud_.requests_to("/agent/live-status").size(), 2u);  // the second one hangs
  EXPECT_EQ(log_.str().find("live-status"), std::string::npos);
}

TEST_F(CloudLoopsTest, PresenceSaysWhatTheHardwareSays) {
  cloud_.answer("/agent/presence", {{200}, {204}, {0, "", {}, "timed out"}});
  cloud_.answer("/agent/live-status", {{200, R"({"busy": true})"}});
  start();
  loop_.advance(0.1);
  state_.hw_busy = true;  // the camera came on
  loop_.advance(25.0);
  state_.hw_busy = false;
  loop_.advance(25.0);
  const auto presence = cloud_.requests_to("/agent/presence");
  ASSERT_EQ(presence.size(), 3u);
  EXPECT_EQ(presence[0].body, R"({"status":"free"})");  // the cloud's busy does not count
  EXPECT_EQ(presence[1].body, R"({"status":"busy"})");
  EXPECT_EQ(presence[2].body, R"({"status":"free"})");
  EXPECT_EQ(presence[1].at - presence[0].at, 25.0);
  EXPECT_EQ(presence[0].session, presence[2].session);  // one session for every request
  const auto headers = presence[0].headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>{"x-agent-key", "TOPSECRET-TOKEN"}),
            headers.end());
  EXPECT_NE(log_.str().find("DEBUG quavir_agent.detection.service POST /agent/presence returned "
                            "204"),
            std::string::npos);
  EXPECT_NE(log_.str().find("DEBUG quavir_agent.detection.service POST /agent/presence failed: "
                            "timed out"),
            std::string::npos);
}

TEST_F(CloudLoopsTest, DisplayHeartbeatSkipsWhileASendIsPending) {
  start();
  loop_.advance(299.0);
  EXPECT_TRUE(state_.pushes.empty());
  state_.pending = true;
  loop_.advance(1.0);
  EXPECT_TRUE(state_.pushes.empty());
  state_.pending = false;
  loop_.advance(300.0);
  EXPECT_EQ(state_.pushes, (std::vector<std::optional<LiveStatus>>{std::nullopt}));
}

TEST_F(CloudLoopsTest, BatteryEveryTenMinutesOnlyWithALink) {
  cloud_.answer("/agent/battery", {{500}});
  start();
  loop_.advance(600.0);  // no link: no request
  EXPECT_TRUE(cloud_.requests_to("/agent/battery").empty());
  display_->battery = {42};
  const auto pushes = state_.pushes.size();  // the display heartbeats so far
  loop_.run(link_->connect());               // "ble.connected": a resync push and a battery report
  loop_.run_ready();
  EXPECT_EQ(state_.pushes.size(), pushes + 1);
  loop_.advance(600.0);
  const auto battery = cloud_.requests_to("/agent/battery");
  ASSERT_EQ(battery.size(), 2u);
  EXPECT_EQ(battery[0].body, R"({"level":42})");
  // Over the poll's session, and so over its kept-alive connection.
  EXPECT_EQ(battery[0].session, battery[1].session);
  EXPECT_EQ(battery[0].session, cloud_.requests_to("/agent/live-status").back().session);
  const auto headers = battery[0].headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>{"x-agent-key", "TOPSECRET-TOKEN"}),
            headers.end());
  // Not taken: a failure, not a report.
  EXPECT_NE(log_.str().find("Battery report failed: HTTP 500 (42%)"), std::string::npos);
  EXPECT_EQ(log_.str().find("Battery reported"), std::string::npos);
  EXPECT_EQ(loops_->report().last_battery_report->outcome, "HTTP 500");
}

// A link that keeps coming back re-syncs the display each time, but reports the battery once per
// battery period.
TEST_F(CloudLoopsTest, ConnectionsReportTheBatteryOncePerBatteryPeriod) {
  cloud_.answer("/agent/battery", {{200}});
  start();
  display_->battery = {42};
  const auto pushes = state_.pushes.size();
  for (int i = 0; i < 5; ++i) {
    loop_.run(link_->connect());
    loop_.run_ready();
    loop_.run(link_->disconnect());
    loop_.advance(10.0);
  }
  EXPECT_EQ(state_.pushes.size(), pushes + 5);
  EXPECT_EQ(cloud_.requests_to("/agent/battery").size(), 1u);
  loop_.advance(600.0);  // the battery loop's own report (no link now: none)
  loop_.run(link_->connect());
  loop_.run_ready();
  EXPECT_EQ(cloud_.requests_to("/agent/battery").size(), 2u);
}

TEST_F(CloudLoopsTest, WithoutATokenNothingRuns) {
  start(5.0, "");
  loop_.run(link_->connect());
  loop_.advance(1000.0);
  EXPECT_TRUE(cloud_.requests.empty());
  EXPECT_TRUE(state_.pushes.empty());
  EXPECT_EQ(cloud_.sessions_made, 0);
}

TEST_F(CloudLoopsTest, StopRightAfterStartAndTwice) {
  cloud_.answer("/agent/live-status", {{0, "", {}, std::nullopt, 0.0, true}});
  auto& loops = start();
  loop_.run(loops.stop_api_polling());
  loop_.run(loops.stop_api_polling());
  EXPECT_EQ(cloud_.sessions_open, 0);  // each loop closed its session
  const auto before = cloud_.requests.size();
  loop_.advance(1000.0);
  EXPECT_EQ(cloud_.requests.size(), before);
}

}  // namespace
}  // namespace quavir_agent::orchestration
