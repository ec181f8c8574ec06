// Sleep and wake on virtual time. A computer that wakes finds its monotonic clock hours ahead
// (where it counts suspended time), its display link gone and often its network not yet back.
// The agent must then run each of its timers once, not once per interval slept through, and must
// not put a meeting from before the sleep back on the display.

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/agent.hpp"
#include "ble/simulated.hpp"
#include "config/store.hpp"
#include "log/logging.hpp"
#include "recording_tray.hpp"
#include "scripted_cloud.hpp"
#include "stub_detector.hpp"
#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::app {
namespace {

using Reply = testing::ScriptedCloud::Reply;

constexpr double HOUR = 3600.0;
constexpr double POLL = 5.0;
const char* MEETING = R"({"busy": true, "upcoming": false, "payload": "In a meeting"})";

class SleepWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    config::AppSettings settings;
    settings.api.token = "token-123";
    settings.api.poll_interval = util::Seconds(POLL);
    settings.ble.device_address = "C0:FF:EE:00:00:01";
    config::SettingsStore(dir_ / "config.json").save(settings);

    cloud_.respond("/agent/live-status", [this]() -> Reply {
      return network_up_ ? Reply{200, MEETING} : failure();
    });
    cloud_.respond("/agent/presence",
                   [this]() -> Reply { return network_up_ ? Reply{201} : failure(); });
    cloud_.respond("/agent/battery",
                   [this]() -> Reply { return network_up_ ? Reply{200} : failure(); });
    display_->set_delay(ble::DisplayCall::connect, async::Seconds(1.0));

    AgentEnvironment env;
    env.build_detector = [](const config::RuntimeSettings&) {
      return std::make_unique<testing::StubDetector>();
    };
    env.cloud_session = [this](async::Executor, cloud::Headers headers) {
      return cloud_.factory()(std::move(headers));
    };
    env.ble_platform.central = display_;
    RunOptions options;
    options.config_path = dir_ / "config.json";
    loop_.spawn([](RunOptions o, testing::RecordingTray& t, AgentEnvironment e,
                   std::optional<int>& out) -> async::Awaitable<void> {
      out = co_await run(std::move(o), &t, std::move(e));
    }(options, tray_, env, status_));
  }

  void TearDown() override {
    if (tray_.quit) {
      tray_.quit();
      loop_.run_until([&] { return status_.has_value(); }, 60.0);
      EXPECT_EQ(status_, 0);
    }
    log::configure_logging(log::Level::info);
  }

  static Reply failure() {
    Reply reply;
    reply.failure = "Network is unreachable";
    return reply;
  }

  std::string last_shown() const {
    const auto& writes = display_->writes();
    return writes.empty() ? "" : std::string(writes.back().data.begin(), writes.back().data.end());
  }
  bool connected() const {
    return !display_->clients().empty() && display_->clients().back()->is_connected();
  }
  std::size_t writes_since(double t) const {
    const auto& writes = display_->writes();
    return static_cast<std::size_t>(std::count_if(writes.begin(), writes.end(), [t](const auto& w) {
      return testing::seconds_of(w.at) >= t;
    }));
  }
  std::size_t polls_since(double t) const {
    const auto polls = cloud_.requests_to("/agent/live-status");
    return static_cast<std::size_t>(
        std::count_if(polls.begin(), polls.end(), [t](const auto& r) { return r.at >= t; }));
  }

  // Goes to sleep: the network goes, the display link is lost with the radio. The clock jumps by
  // `hours` at once.
  void sleep_for(double hours) {
    network_up_ = false;
    display_->drop_link();
    loop_.jump(hours * HOUR);
  }

  std::ostringstream log_;
  testing::TempDir dir_;
  testing::ScriptedCloud cloud_;
  bool network_up_ = true;
  std::shared_ptr<ble::InMemoryDisplay> display_ =
      std::make_shared<ble::InMemoryDisplay>("C0:FF:EE:00:00:01");
  testing::RecordingTray tray_;
  std::optional<int> status_;
  // Last, so that it goes first: the agent's coroutines end with it, while what they use lives.
  testing::VirtualLoop loop_;
};

TEST_F(SleepWakeTest, WakeWithoutNetworkDropsTheMeetingFromBeforeTheSleep) {
  loop_.advance(60.0);
  ASSERT_EQ(last_shown(), "In a meeting") << log_.str();

  sleep_for(3.0);
  const double woke = loop_.now();
  loop_.advance(30.0);
  // The link is back and the display shows what the hardware says: the cloud's answer is hours
  // old and the cloud cannot be asked.
  EXPECT_TRUE(connected());
  EXPECT_EQ(last_shown(), "FREE") << log_.str();
  // Each timer ran once on waking, not once per interval it slept through: the poll keeps its
  // pace (its failures back off), the display is written a handful of times.
  EXPECT_LE(polls_since(woke), static_cast<std::size_t>(30.0 / POLL) + 1);
  EXPECT_LE(writes_since(woke), 4u);

  network_up_ = true;
  const double back = loop_.now();
  loop_.run_until([&] { return last_shown() == "In a meeting"; }, 301.0);
  // Back within the poll's back-off, which after 30 s of failures is still short.
  EXPECT_LE(loop_.now() - back, 60.0);
}

TEST_F(SleepWakeTest, ShortNapKeepsTheCloudStatusAndRunsEveryLoopAtItsPace) {
  loop_.advance(60.0);
  ASSERT_EQ(last_shown(), "In a meeting");
  const double before = loop_.now();
  const auto presence_before = cloud_.requests_to("/agent/presence").size();

  // Ten minutes asleep: the cloud's answer is younger than its 900 s limit when the agent wakes.
  sleep_for(10.0 / 60.0);
  loop_.advance(30.0);
  EXPECT_EQ(last_shown(), "In a meeting") << log_.str();
  EXPECT_TRUE(connected());

  network_up_ = true;
  loop_.advance(HOUR);
  // An hour awake after the nap: the poll and the 25 s presence report kept their pace.
  const double awake = loop_.now() - before - 10.0 * 60.0;
  const auto polls = polls_since(before);
  EXPECT_GE(polls, static_cast<std::size_t>(HOUR / POLL * 0.9));
  EXPECT_LE(polls, static_cast<std::size_t>(awake / POLL) + 2);
  const auto presence = cloud_.requests_to("/agent/presence").size() - presence_before;
  EXPECT_LE(presence, static_cast<std::size_t>(awake / 25.0) + 2);
  EXPECT_GE(presence, static_cast<std::size_t>(HOUR / 25.0 * 0.9));
  EXPECT_EQ(last_shown(), "In a meeting");
}

}  // namespace
}  // namespace quavir_agent::app
