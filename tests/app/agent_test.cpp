#include "app/agent.hpp"

#include <csignal>
#include <future>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>

#include "app/onboarding.hpp"
#include "app/status.hpp"
#include "async/event.hpp"
#include "async/timing.hpp"
#include "ble/simulated.hpp"
#include "config/store.hpp"
#include "log/logging.hpp"
#include "platform/control_socket.hpp"
#include "recording_notifier.hpp"
#include "recording_tray.hpp"
#include "scripted_cloud.hpp"
#include "stub_detector.hpp"
#include "temp_dir.hpp"
#include "util/wall_time.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::app {
namespace {

using async::Awaitable;
using testing::VirtualLoop;

using testing::RecordingTray;

class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    config::AppSettings settings;
    settings.api.token = "token-123";
    config::SettingsStore(dir_ / "config.json").save(settings);
  }
  void TearDown() override { log::configure_logging(log::Level::info); }

  AgentEnvironment environment(bool ignore_stop = false) {
    AgentEnvironment env;
    env.build_detector = [this, ignore_stop](const config::RuntimeSettings& runtime) {
      poll_interval_ = runtime.poll_interval.count();
      auto detector = std::make_unique<testing::StubDetector>(
          std::nullopt, ignore_stop ? testing::StubDetector::Stop::ignored
                                    : testing::StubDetector::Stop::honoured);
      detector_ = detector.get();
      return detector;
    };
    env.cloud_session = [this](async::Executor, cloud::Headers headers) {
      return cloud_.factory()(std::move(headers));
    };
    env.open_browser = [this](std::string url) -> Awaitable<platform::BrowserOpening> {
      opened_.push_back(std::move(url));
      co_return platform::BrowserOpening{true, std::nullopt};
    };
    env.console = &console_;
    return env;
  }
  // The run's notifications are recorded in `notices`.
  static void record_notifications(AgentEnvironment& env,
                                   testing::RecordingNotifier::Record& notices) {
    env.notifier = [&notices](async::Executor) -> std::unique_ptr<platform::Notifier> {
      return std::make_unique<testing::RecordingNotifier>(notices);
    };
  }
  // The settings file with the display "AA" (characteristic "cc"), and what `change` adds.
  void save_display_settings(const std::function<void(config::AppSettings&)>& change = {}) {
    config::AppSettings settings = config::SettingsStore(dir_ / "config.json").load();
    settings.ble.device_address = "AA";
    settings.ble.characteristic_uuid = "cc";
    if (change) {
      change(settings);
    }
    config::SettingsStore(dir_ / "config.json").save(settings);
  }
  RunOptions options() {
    RunOptions o;
    o.config_path = dir_ / "config.json";
    return o;
  }
  // Starts a run on the loop (with `tray`, or without one); its exit status lands in `status`.
  void start_run(RunOptions o, desktop::Tray* tray, AgentEnvironment env,
                 std::optional<int>& status) {
    loop_.spawn([](RunOptions o, desktop::Tray* t, AgentEnvironment e,
                   std::optional<int>& out) -> Awaitable<void> {
      out = co_await run(std::move(o), t, std::move(e));
    }(std::move(o), tray, std::move(env), status));
  }
  // The event lines of the log, "LEVEL event=…", in order.
  std::vector<std::string> event_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) {
      if (const auto pos = line.find(" app event="); pos != std::string::npos) {
        out.push_back(line.substr(24, pos - 24) + line.substr(pos + 4));
      }
    }
    return out;
  }

  // The running agent's answer to `request` through its control socket (agent.sock), while the
  // loop runs.
  boost::json::object ask(const std::string& request) {
    auto answer = std::async(std::launch::async, [this, request] {
      return platform::ask_agent(dir_ / "agent.sock", request, async::Seconds(10.0));
    });
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      loop_.run_ready();
    }
    const auto text = answer.get();
    if (!text) {
      throw std::runtime_error("the agent did not answer");
    }
    return boost::json::parse(*text).as_object();
  }
  // Its status document.
  boost::json::object ask_status() { return ask("status\n"); }
  // Its answer to setting a status by hand.
  boost::json::object ask_set(const std::string& argument) { return ask("set " + argument + "\n"); }

  VirtualLoop loop_;
  testing::TempDir dir_;
  std::ostringstream log_;
  testing::StubDetector* detector_ = nullptr;
  testing::ScriptedCloud cloud_;
  double poll_interval_ = 0.0;
  std::ostringstream console_;
  std::vector<std::string> opened_;
};

// Index of the first request to `path` in the order the cloud saw them.
std::size_t first_request(const testing::ScriptedCloud& cloud, const std::string& path) {
  for (std::size_t i = 0; i < cloud.requests.size(); ++i) {
    if (cloud.requests[i].url.find(path) != std::string::npos) {
      return i;
    }
  }
  return cloud.requests.size();
}

// First start of a fresh installation whose file names its own service: the code is registered
// with the built-in service, the token saved beside the file's other fields, the one display in
// range found and saved, and from then on the file's service is used, and its "busy" reaches the
// display.
TEST_F(AgentRunTest, UnpairedAgentPairsFindsItsDisplayAndShowsTheCloudStatus) {
  config::AppSettings stored;
  stored.api.url = "https://own.test/api/v1";
  stored.runtime.poll_interval = util::Seconds(3.0);
  config::SettingsStore store(dir_ / "config.json");
  store.save(stored);
  cloud_.answer("/agent/pair/register", {{201}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "pending"})"},
                                       {200, R"({"status": "approved", "token": "tok-9"})"}});
  cloud_.answer("/agent/config", {{404}});
  cloud_.answer("/agent/live-status", {{200, R"({"busy": true, "payload": "BUSY until 11:00"})"}});
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  auto display = std::make_shared<ble::InMemoryDisplay>("C0:FF:EE:00:00:01");
  display->battery = {64};
  auto env = environment();
  env.ble_platform.central = display;
  RecordingTray tray;
  std::optional<int> status;
  start_run(options(), &tray, env, status);

  loop_.advance(9.0);  // the approval comes with the second status request, at 10 s
  EXPECT_FALSE(detector_);
  EXPECT_TRUE(display->scans().empty());
  EXPECT_TRUE(event_lines().empty());
  loop_.advance(41.0);
  ASSERT_TRUE(detector_ && detector_->started);
  EXPECT_EQ(poll_interval_, 3.0);

  auto expected = stored;
  expected.api.token = "tok-9";
  expected.ble.device_address = "C0:FF:EE:00:00:01";
  expected.ble.characteristic_uuid = std::string(QUAVIR_CHAR_UUID);
  EXPECT_EQ(store.load(), expected);

  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].starts_with("https://app.quavir.io/device?pair=")) << opened_[0];
  EXPECT_NE(console_.str().find("  Manual fallback code: " + opened_[0].substr(34) + "\n"),
            std::string::npos)
      << console_.str();
  EXPECT_TRUE(console_.str().ends_with("\n✓ Agent linked successfully!\n\n")) << console_.str();

  // Pairing and everything after it at the file's own service: the token goes only to the
  // service that gave it.
  const auto config_at = first_request(cloud_, "/agent/config");
  ASSERT_EQ(config_at, 3u);
  for (std::size_t i = 0; i < cloud_.requests.size(); ++i) {
    const auto& request = cloud_.requests[i];
    EXPECT_TRUE(request.url.starts_with("https://own.test/api/v1/agent/")) << request.url;
    if (i < config_at) {
      EXPECT_TRUE(request.url.starts_with("https://own.test/api/v1/agent/pair/")) << request.url;
      EXPECT_TRUE(request.headers.empty());
    } else {
      EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                          std::pair<std::string, std::string>{"x-agent-key", "tok-9"}),
                request.headers.end())
          << request.url;
    }
  }
  EXPECT_EQ(display->scans(), (std::vector<std::pair<async::Seconds, std::optional<std::string>>>{
                                  {async::Seconds(10.0), std::string(QUAVIR_SERVICE_UUID)}}));
  ASSERT_FALSE(display->writes().empty());
  const auto& last = display->writes().back().data;
  EXPECT_EQ(std::string(last.begin(), last.end()), "BUSY until 11:00");
  ASSERT_FALSE(event_lines().empty());
  EXPECT_NE(event_lines()[0].find("'ble_configured': True"), std::string::npos);

  ASSERT_GE(tray.statuses.size(), 4u);
  EXPECT_EQ(tray.statuses[0], "QUAVIR · Pairing…");
  EXPECT_TRUE(tray.statuses[1].ends_with(" · 5:00 left")) << tray.statuses[1];
  const auto scanning = std::find(tray.statuses.begin(), tray.statuses.end(), "QUAVIR · Scanning…");
  ASSERT_NE(scanning, tray.statuses.end());
  // The approval and the tick of 4:50 fall on the same instant.
  EXPECT_TRUE((scanning - 1)->starts_with("QUAVIR · Pairing… ")) << *(scanning - 1);
  EXPECT_NE((scanning - 1)->find(" · 4:5"), std::string::npos) << *(scanning - 1);
  // The state was chosen before the link came up: the connection shows it at once (the link
  // writes it as it connects).
  EXPECT_EQ(*(scanning + 1), "QUAVIR · BUSY until 11:00");
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · BUSY until 11:00");
  EXPECT_EQ(tray.words.back(), desktop::TrayWord::busy);

  tray.quit();
  loop_.advance(5.0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log_.str().find("tok-9"), std::string::npos);
}

// A display found by the scan that cannot be saved is still used; the next start scans again.
// (Root writes anywhere, so a file-size limit makes the write fail.)
TEST_F(AgentRunTest, DiscoveredDisplayThatCannotBeSavedIsUsedAllTheSame) {
  const auto before = config::SettingsStore(dir_ / "config.json").load();
  auto display = std::make_shared<ble::InMemoryDisplay>("C0:FF:EE:00:00:01");
  auto env = environment();
  env.ble_platform.central = display;
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  std::optional<int> status;
  start_run(options(), nullptr, env, status);
  loop_.advance(12.0);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(display->calls(ble::DisplayCall::connect), 1);
  EXPECT_NE(log_.str().find("WARNING app Could not save the display settings to " +
                            (dir_ / "config.json").string() + ": "),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(config::SettingsStore(dir_ / "config.json").load(), before);
  std::raise(SIGTERM);
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
}

// On a terminal without a tray, a first pairing that fails ends the run there: the person sees
// why and starts again.
TEST_F(AgentRunTest, FailedPairingOnATerminalEndsTheRunBeforeAnythingStarts) {
  config::SettingsStore store(dir_ / "config.json");
  store.save(config::AppSettings());
  cloud_.answer("/agent/pair/register", {{500}});
  auto display = std::make_shared<ble::InMemoryDisplay>("C0:FF:EE:00:00:01");
  auto env = environment();
  env.console_is_terminal = true;
  env.ble_platform.central = display;
  EXPECT_EQ(loop_.run(run(options(), nullptr, env)), EXIT_PAIRING_FAILED);
  EXPECT_FALSE(detector_);
  EXPECT_TRUE(display->scans().empty());
  EXPECT_TRUE(event_lines().empty());
  ASSERT_EQ(cloud_.requests.size(), 1u);
  EXPECT_EQ(cloud_.requests[0].url, "https://api.quavir.io/api/v1/agent/pair/register");
  EXPECT_EQ(store.load(), config::AppSettings());
  EXPECT_EQ(console_.str(), "");
  EXPECT_NE(log_.str().find("WARNING app Could not register pairing code (HTTP 500)"),
            std::string::npos);
}

// Started by the desktop with neither a tray nor a notification service, nothing could ask for a
// new code: a failed first pairing ends the run as on a terminal, and the log says what to do.
TEST_F(AgentRunTest, FailedPairingWithNothingToAskWithEndsTheRun) {
  config::SettingsStore(dir_ / "config.json").save(config::AppSettings());
  cloud_.answer("/agent/pair/register", {{201}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "expired"})"}});
  auto env = environment();  // no terminal, no notifier
  EXPECT_EQ(loop_.run(run(options(), nullptr, env)), EXIT_PAIRING_FAILED);
  EXPECT_NE(log_.str().find("WARNING app The agent is not linked to an account. The code expired "
                            "before it was approved. Start it again for a new code."),
            std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find("INFO app The QUAVIR agent has stopped: it could not be linked to an "
                            "account"),
            std::string::npos);
}

// Started by the desktop (no terminal), or with a tray, a first pairing that fails does not end
// the agent, which nobody would see: it stays up, not linked, says so in the tray, the status and
// a notification that says why, and "Pair again" brings a new code, whose approval starts the
// rest of the run.
TEST_F(AgentRunTest, AFailedFirstPairingLeavesAnUnattendedAgentUpNotLinked) {
  struct Case {
    bool terminal;
    bool tray;
    bool expires;  // else the code cannot be registered
  };
  for (const auto& c : {Case{false, false, true}, Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "terminal " << c.terminal << ", tray " << c.tray);
    config::SettingsStore(dir_ / "config.json").save(config::AppSettings());
    cloud_ = testing::ScriptedCloud();
    cloud_.answer("/agent/pair/register", {{c.expires ? 201 : 503}, {201}});
    cloud_.answer("/agent/pair/status", {{200, R"({"status": "expired"})"},
                                         {200, R"({"status": "approved", "token": "tok-2"})"}});
    if (!c.expires) {
      cloud_.answer("/agent/pair/status", {{200, R"({"status": "approved", "token": "tok-2"})"}});
    }
    detector_ = nullptr;
    console_.str("");
    testing::RecordingNotifier::Record notices;
    auto env = environment();
    env.console_is_terminal = c.terminal;
    record_notifications(env, notices);
    RecordingTray tray;
    auto o = options();
    o.control_socket = dir_ / "agent.sock";
    std::optional<int> status;
    start_run(o, c.tray ? &tray : nullptr, env, status);
    loop_.advance(400.0);
    ASSERT_FALSE(status) << "the run ended with " << *status;
    EXPECT_FALSE(detector_);
    ASSERT_FALSE(notices.shown.empty());
    const auto& notice = notices.shown.back();
    EXPECT_EQ(notice.key, "not-linked");
    EXPECT_EQ(notice.kind, platform::NoticeKind::problem);
    EXPECT_NE(
        notice.body.find(c.expires ? "The code expired before it was approved."
                                   : "The pairing service did not take a new code (HTTP 503)."),
        std::string::npos)
        << notice.body;
    ASSERT_TRUE(notice.action);
    EXPECT_EQ(notice.action->label, "Pair again");
    if (c.expires) {
      EXPECT_NE(console_.str().find("\n  Code expired. Choose \u201cPair again\u2026\u201d for a "
                                    "new code.\n\n"),
                std::string::npos)
          << console_.str();
    }
    if (c.tray) {
      EXPECT_EQ(tray.statuses.back(), "QUAVIR · Not linked");
      EXPECT_EQ(tray.action_label, "Pair again…");
    }
    const auto document = ask_status();
    EXPECT_EQ(document.at("stage"), "not linked");
    EXPECT_TRUE(document.at("pairing").is_null());
    EXPECT_NE(log_.str().find("WARNING app The agent is not linked to an account"),
              std::string::npos);

    // "Pair again", from the notification service's thread.
    std::thread([&] { notice.action->picked(); }).join();
    loop_.advance(1.0);
    ASSERT_EQ(cloud_.requests_to("/agent/pair/register").size(), 2u);
    EXPECT_EQ(notices.steps.back(), "show:pairing-needed");
    EXPECT_EQ(std::count(notices.steps.begin(), notices.steps.end(), "withdraw:not-linked"), 1);
    const auto pairing = ask_status().at("pairing");
    ASSERT_TRUE(pairing.is_object());
    EXPECT_EQ(pairing.at("left_s"), 299);  // a second after the code was registered
    EXPECT_EQ(pairing.at("link"), boost::json::value("https://app.quavir.io/device?pair=" +
                                                     std::string(pairing.at("code").as_string())));
    loop_.advance(10.0);
    ASSERT_TRUE(detector_ && detector_->started);
    EXPECT_EQ(config::SettingsStore(dir_ / "config.json").load().api.token, "tok-2");
    std::raise(SIGTERM);
    loop_.run_until([&] { return status.has_value(); }, 60.0);
    EXPECT_EQ(status, 0);
  }
}

// A stop while the agent waits, not linked, for "Pair again" ends the run at once and withdraws
// the notification.
TEST_F(AgentRunTest, AStopWhileNotLinkedEndsTheRun) {
  config::SettingsStore(dir_ / "config.json").save(config::AppSettings());
  cloud_.answer("/agent/pair/register", {{503}});
  testing::RecordingNotifier::Record notices;
  auto env = environment();
  record_notifications(env, notices);
  std::optional<int> status;
  start_run(options(), nullptr, env, status);
  loop_.advance(5.0);
  ASSERT_EQ(notices.steps, std::vector<std::string>{"show:not-linked"});
  std::raise(SIGTERM);
  loop_.run_until([&] { return status.has_value(); }, 10.0);
  EXPECT_EQ(status, EXIT_OK);
  EXPECT_EQ(notices.steps.back(), "withdraw:not-linked");
}

// Settings that do nothing here are said once at the start; their defaults are not.
TEST_F(AgentRunTest, SettingsThatDoNothingHereAreSaidOnce) {
  for (const bool set : {false, true}) {
    SCOPED_TRACE(set ? "set" : "defaults");
    log_.str("");
    save_display_settings([set](config::AppSettings& settings) {
      settings.telemetry.enabled = set;
      settings.runtime.poll_interval = util::Seconds(set ? 5.0 : 2.0);
      settings.ble.busy_payload = set ? "Occupied" : "BUSY";
      settings.ble.free_payload = set ? "Come in" : "FREE";
    });
    auto env = environment();
    env.ble_platform.central = std::make_shared<ble::InMemoryDisplay>("AA");
    std::optional<int> status;
    start_run(options(), nullptr, env, status);
    loop_.advance(30.0);
    std::raise(SIGTERM);
    loop_.run_until([&] { return status.has_value(); }, 60.0);
    const auto text = log_.str();
    for (const char* said :
         {"WARNING app telemetry.enabled is set in ",
          "WARNING app runtime.poll_interval_seconds is set in ",
          "WARNING app ble.busy_payload is set in ", "WARNING app ble.free_payload is set in "}) {
      const auto at = text.find(said);
      EXPECT_EQ(at != std::string::npos, set) << said << "\n" << text;
      EXPECT_EQ(at, text.rfind(said)) << said;  // once
    }
  }
}

// The dashboard's display settings serve this run only: nothing is scanned or saved, and the next
// start asks again.
TEST_F(AgentRunTest, DisplaySettingsFromTheDashboardAreUsedAndNotSaved) {
  cloud_.answer("/agent/config",
                {{200, R"({"ble": {"deviceAddress": "AA", "characteristicUuid": "cc"}})"}});
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  auto env = environment();
  env.ble_platform.central = display;
  const auto before = config::SettingsStore(dir_ / "config.json").load();
  for (int start = 1; start <= 2; ++start) {
    std::optional<int> status;
    start_run(options(), nullptr, env, status);
    loop_.advance(2.0);
    EXPECT_EQ(display->calls(ble::DisplayCall::connect), start);
    std::raise(SIGTERM);
    loop_.run_until([&] { return status.has_value(); }, 60.0);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(cloud_.requests_to("/agent/config").size(), 2u);
  EXPECT_TRUE(display->scans().empty());
  EXPECT_EQ(config::SettingsStore(dir_ / "config.json").load(), before);
  EXPECT_NE(log_.str().find("INFO app BLE config loaded from portal: AA"), std::string::npos);
}

TEST_F(AgentRunTest, QuitFromTheTrayShutsDownInOrder) {
  RecordingTray tray;
  std::optional<int> status;
  start_run(options(), &tray, environment(), status);
  loop_.advance(10.0);
  ASSERT_TRUE(tray.quit);
  ASSERT_TRUE(detector_ && detector_->started);
  EXPECT_EQ(poll_interval_, 2.0);
  EXPECT_FALSE(status);

  std::thread([&] { tray.quit(); }).join();  // the tray calls it from its own thread
  loop_.advance(5.0);
  ASSERT_EQ(status, 0);
  const auto path = (dir_ / "config.json").string();
  EXPECT_EQ(event_lines(),
            (std::vector<std::string>{"INFO event=app.started payload={'config_path': '" + path +
                                          "', 'ble_configured': False, 'simulate': False}",
                                      "DEBUG event=app.stopping payload={}"}));
}

// Ctrl-C while pairing waits for the user's approval: the run ends there, as a stop, with the
// countdown line closed and nothing else started.
TEST_F(AgentRunTest, StopWhilePairingEndsTheRunThereAndClosesTheCountdown) {
  config::SettingsStore(dir_ / "config.json").save(config::AppSettings());
  cloud_.answer("/agent/pair/register", {{201}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "pending"})"}});
  auto env = environment();
  env.console_is_terminal = true;
  std::optional<int> status;
  start_run(options(), nullptr, env, status);
  loop_.advance(12.0);
  ASSERT_FALSE(status);
  ASSERT_NE(console_.str().find("Waiting for approval… 4:49 left"), std::string::npos);
  std::raise(SIGINT);  // through the loop's signal handling
  loop_.run_until([&] { return status.has_value(); }, 10.0);
  EXPECT_EQ(status, EXIT_OK);
  const std::string erase =
      "\r" + std::string(std::string("  Waiting for approval… 4:49 left").size(), ' ') + "\r";
  EXPECT_TRUE(console_.str().ends_with(erase)) << console_.str();
  EXPECT_FALSE(detector_);
  EXPECT_TRUE(event_lines().empty());
  EXPECT_NE(log_.str().find("INFO app Stop requested before the agent had started; stopping"),
            std::string::npos)
      << log_.str();
}

// Pairing started by the desktop (standard output no terminal) or beside a tray also notifies the
// code and the link; on a terminal alone it does not. A stop withdraws the notification.
TEST_F(AgentRunTest, PairingNotifiesItsCodeWhereStandardOutputMayReachNobody) {
  struct Case {
    bool terminal;
    bool tray;
    bool notified;
  };
  for (const auto& c :
       {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "terminal " << c.terminal << ", tray " << c.tray);
    config::SettingsStore(dir_ / "config.json").save(config::AppSettings());
    cloud_.answer("/agent/pair/register", {{201}});
    cloud_.answer("/agent/pair/status", {{200, R"({"status": "pending"})"}});
    opened_.clear();
    testing::RecordingNotifier::Record notices;
    auto env = environment();
    env.console_is_terminal = c.terminal;
    record_notifications(env, notices);
    RecordingTray tray;
    std::optional<int> status;
    start_run(options(), c.tray ? &tray : nullptr, env, status);
    loop_.advance(12.0);
    if (c.notified) {
      ASSERT_EQ(notices.steps, std::vector<std::string>{"show:pairing-needed"});
      EXPECT_NE(notices.shown[0].body.find("https://app.quavir.io/device?pair="), std::string::npos)
          << notices.shown[0].body;
      EXPECT_EQ(notices.shown[0].kind, platform::NoticeKind::request);
    } else {
      EXPECT_TRUE(notices.steps.empty());
    }
    if (c.tray) {
      EXPECT_EQ(tray.action_label, "Open the pairing page");
      std::thread([&] { tray.action(); }).join();  // from the tray's thread
      loop_.advance(0.1);
      ASSERT_FALSE(opened_.empty());
      EXPECT_EQ(opened_.size(), 2u);
      EXPECT_EQ(opened_.back(), opened_.front());  // the page the banner opened
    }
    std::raise(SIGTERM);
    loop_.run_until([&] { return status.has_value(); }, 10.0);
    EXPECT_EQ(status, EXIT_OK);
    if (c.notified) {
      EXPECT_EQ(notices.steps.back(), "withdraw:pairing-needed");
    }
  }
}

// SIGHUP (the terminal closed, the session ended) is a stop request with the whole shutdown.
TEST_F(AgentRunTest, SighupStopsWithTheShutdown) {
  std::optional<int> status;
  start_run(options(), nullptr, environment(), status);
  loop_.advance(10.0);
  ASSERT_TRUE(detector_ && detector_->started);
  std::raise(SIGHUP);
  loop_.run_until([&] { return status.has_value(); }, 10.0);
  EXPECT_EQ(status, EXIT_OK);
  EXPECT_EQ(event_lines().back(), "DEBUG event=app.stopping payload={}");
}

TEST_F(AgentRunTest, DetectorThatDoesNotStopIsCancelledAfterThreeSeconds) {
  RecordingTray tray;
  std::optional<int> status;
  start_run(options(), &tray, environment(true), status);
  loop_.advance(1.0);
  const double quit_at = loop_.now();
  tray.quit();
  loop_.advance(2.9);
  EXPECT_FALSE(status);
  loop_.advance(0.2);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(event_lines().back(), "DEBUG event=app.stopping payload={}");
  EXPECT_LT(loop_.now() - quit_at, 3.2);
}

TEST_F(AgentRunTest, PlatformWithoutADetectorFailsAfterAppStarted) {
  auto env = environment();
  env.build_detector = platform_detector;  // the real detector selection
  try {
    loop_.run(run(options(), nullptr, env));
    FAIL() << "ran";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "No hardware detector available for platform: " + std::string(platform_name()));
  }
  ASSERT_EQ(event_lines().size(), 1u);
  EXPECT_TRUE(event_lines()[0].starts_with("INFO event=app.started"));
}

TEST_F(AgentRunTest, TrayShowsTheLinkAndTheLogShowsItsEvents) {
  save_display_settings();
  RecordingTray tray;
  auto env = environment();
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  env.ble_platform.central = display;
  std::optional<int> status;
  start_run(options(), &tray, env, status);
  loop_.advance(1.0);
  // The cloud's resynchronisation after the connection writes the combined state: FREE.
  EXPECT_EQ(tray.statuses, (std::vector<std::string>{"QUAVIR · Connected", "QUAVIR · FREE"}));
  tray.quit();
  loop_.advance(5.0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tray.statuses, (std::vector<std::string>{"QUAVIR · Connected", "QUAVIR · FREE",
                                                     "QUAVIR · Disconnected"}));
  using desktop::TrayWord;
  EXPECT_EQ(tray.words,
            (std::vector<TrayWord>{TrayWord::offline, TrayWord::free, TrayWord::offline}));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{
                               event_lines()[0],
                               "DEBUG event=ble.connecting payload={'address': 'AA'}",
                               "INFO event=ble.connected payload={'address': 'AA'}",
                               "INFO event=ble.payload_sent payload={'address': 'AA', "
                               "'payload_hex': '46524545'}",
                               "DEBUG event=app.stopping payload={}",
                               // The display is told that the agent is off, then let go of.
                               "INFO event=ble.payload_sent payload={'address': 'AA', "
                               "'payload_hex': '4f46464c494e45'}",
                               "INFO event=ble.disconnected payload={'address': 'AA'}",
                           }));
  EXPECT_EQ(std::string(display->writes().back().data.begin(), display->writes().back().data.end()),
            "OFFLINE");
  EXPECT_NE(log_.str().find("INFO app The QUAVIR agent has stopped: Quit was chosen in the tray"),
            std::string::npos)
      << log_.str();
}

// The tray shows the state the display is given, in its colour, whatever the cloud's text: a
// cloud text that does not begin with a status word comes after the word.
TEST_F(AgentRunTest, TrayFollowsTheChosenStateWhateverTheCloudsText) {
  save_display_settings(
      [](config::AppSettings& settings) { settings.api.poll_interval = util::Seconds(10.0); });
  cloud_.answer("/agent/live-status",
                {{200, R"({"busy": true, "payload": "In a meeting"})"},
                 {200, R"({"busy": false, "upcoming": true, "payload": "Standup in 5 min"})"},
                 {200, R"({"busy": true, "payload": "BUSY \u2013 call"})"},
                 {200, R"({"busy": false})"}});
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  RecordingTray tray;
  auto env = environment();
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  env.ble_platform.central = display;
  std::optional<int> status;
  start_run(options(), &tray, env, status);
  loop_.advance(35.0);  // four polls
  using desktop::TrayWord;
  const std::vector<std::pair<std::string, TrayWord>> shown = {
      {"QUAVIR · BUSY · In a meeting", TrayWord::busy},
      {"QUAVIR · UPCOMING · Standup in 5 min", TrayWord::upcoming},
      {"QUAVIR · BUSY \u2013 call", TrayWord::busy},
      {"QUAVIR · FREE", TrayWord::free},
  };
  for (const auto& [text, word] : shown) {
    const auto at = std::find(tray.statuses.begin(), tray.statuses.end(), text);
    ASSERT_NE(at, tray.statuses.end()) << text;
    EXPECT_EQ(tray.words[at - tray.statuses.begin()], word) << text;
  }
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · FREE");
  // And the display was given the same texts.
  std::vector<std::string> written;
  for (const auto& w : display->writes()) {
    written.emplace_back(w.data.begin(), w.data.end());
  }
  for (const char* text : {"In a meeting", "Standup in 5 min", "BUSY \u2013 call"}) {
    EXPECT_NE(std::find(written.begin(), written.end(), text), written.end()) << text;
  }
  tray.quit();
  loop_.run_until([&] { return status.has_value(); }, 60.0);
}

// The service rejects the token: the tray says so and offers "Pair again…", one notification
// says what to do however many polls are refused; picking it pairs inside the running agent (a
// failed attempt offers the notification anew), whose cloud loops go on with the new token, and
// the notification is withdrawn.
TEST_F(AgentRunTest, RejectedTokenIsNotifiedOnceAndPairingAgainRelinksTheRunningAgent) {
  save_display_settings(
      [](config::AppSettings& settings) { settings.api.poll_interval = util::Seconds(10.0); });
  cloud_.respond("/agent/live-status", [this]() -> testing::ScriptedCloud::Reply {
    const auto& headers = cloud_.requests.back().headers;
    const bool fresh =
        std::find(headers.begin(), headers.end(),
                  cloud::Headers::value_type{"x-agent-key", "tok-new"}) != headers.end();
    return fresh ? testing::ScriptedCloud::Reply{200, R"({"busy": true, "payload": "In a call"})"}
                 : testing::ScriptedCloud::Reply{401};
  });
  cloud_.answer("/agent/pair/register", {{500}, {201}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "approved", "token": "tok-new"})"}});
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  testing::RecordingNotifier::Record notices;
  auto env = environment();
  record_notifications(env, notices);
  env.ble_platform.central = std::make_shared<ble::InMemoryDisplay>("AA");
  RecordingTray tray;
  std::optional<int> status;
  start_run(options(), &tray, env, status);
  loop_.advance(100.0);  // several refused polls, with their back-off
  EXPECT_GE(cloud_.requests_to("/agent/live-status").size(), 3u);
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · Not linked");
  EXPECT_EQ(tray.words.back(), desktop::TrayWord::offline);
  ASSERT_EQ(tray.action_label, "Pair again…");
  ASSERT_EQ(notices.steps, std::vector<std::string>{"show:token-rejected"});
  EXPECT_NE(notices.shown[0].body.find("Pair again"), std::string::npos);
  ASSERT_TRUE(notices.shown[0].action);
  EXPECT_EQ(notices.shown[0].kind, platform::NoticeKind::problem);

  notices.shown[0].action->picked();  // the notification's button: the code cannot be registered
  loop_.advance(1.0);
  EXPECT_EQ(cloud_.requests_to("/agent/pair/register").size(), 1u);
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · Not linked");
  EXPECT_EQ(tray.action_label, "Pair again…");

  std::thread([&] { tray.action(); }).join();  // the tray calls it from its own thread
  std::thread([&] { tray.action(); }).join();  // picked twice: one pairing
  loop_.advance(20.0);
  EXPECT_EQ(cloud_.requests_to("/agent/pair/register").size(), 2u);
  EXPECT_EQ(config::SettingsStore(dir_ / "config.json").load().api.token, "tok-new");
  EXPECT_EQ(notices.steps, (std::vector<std::string>{
                               "show:token-rejected", "show:token-rejected", "show:pairing-needed",
                               "withdraw:pairing-needed", "withdraw:token-rejected"}));
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · BUSY · In a call");
  EXPECT_EQ(tray.action_label, "");
  EXPECT_NE(log_.str().find("INFO app Linked again"), std::string::npos) << log_.str();
  tray.quit();
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
}

// The tray says why the display says busy: the microphone and its application, or the account's
// status when the hardware is free.
TEST_F(AgentRunTest, TheTraySaysWhyTheUserIsBusy) {
  save_display_settings(
      [](config::AppSettings& settings) { settings.api.poll_interval = util::Seconds(10.0); });
  cloud_.answer("/agent/live-status", {{200, R"({"busy": true, "payload": "In a meeting"})"}});
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  auto env = environment();
  env.ble_platform.central = std::make_shared<ble::InMemoryDisplay>("AA");
  env.build_detector = [](const config::RuntimeSettings&) {
    auto detector = std::make_unique<testing::StubDetector>(12.0);  // a call from 12 s on
    detector->applications = {"Firefox"};
    return detector;
  };
  RecordingTray tray;
  std::optional<int> status;
  start_run(options(), &tray, env, status);
  loop_.advance(5.0);
  ASSERT_FALSE(tray.reasons.empty());
  EXPECT_EQ(tray.reasons.back(), "Your QUAVIR account says you are busy");
  loop_.advance(10.0);
  EXPECT_EQ(tray.reasons.back(), "The microphone is in use (Firefox)");
  tray.quit();
  loop_.run_until([&] { return status.has_value(); }, 60.0);
}

// The account out of reach: once every poll has failed for three minutes (a redirect to another
// server, never followed with the token, fails like a refused connection), the tray's reason and
// the status say since when, and the first answered poll takes it back. The presence and battery
// reports that the service refuses show as such.
TEST_F(AgentRunTest, AnAccountOutOfReachIsSaidWithSinceWhen) {
  save_display_settings(
      [](config::AppSettings& settings) { settings.api.poll_interval = util::Seconds(10.0); });
  cloud_.answer("/agent/live-status", {{200, R"({"busy": true})"},
                                       {301, "", {{"Location", "https://elsewhere.test/x"}}},
                                       {0, "", {}, "connection refused"}});
  cloud_.answer("/agent/presence", {{413}});
  cloud_.answer("/agent/battery", {{504}});
  auto env = environment();
  env.ble_platform.central = std::make_shared<ble::InMemoryDisplay>("AA");
  const double start = loop_.now();
  env.wall_now = [this, start] {
    return 1'800'000'000 + static_cast<std::int64_t>(loop_.now() - start);
  };
  RecordingTray tray;
  auto o = options();
  o.control_socket = dir_ / "agent.sock";
  std::optional<int> status;
  start_run(o, &tray, env, status);
  loop_.advance(5.0);
  EXPECT_EQ(tray.reasons.back(), "Your QUAVIR account says you are busy");
  // The first failed poll comes 10 s in; three minutes later the account is out of reach.
  loop_.advance(180.0);
  EXPECT_EQ(tray.reasons.back(), "Your QUAVIR account says you are busy");
  loop_.advance(20.0);
  const auto since = util::local_clock(1'800'000'000 + 10, 1'800'000'000 + 205);
  EXPECT_EQ(tray.reasons.back(), "Your QUAVIR account cannot be reached since " + since);
  for (const auto& seen : cloud_.requests) {
    EXPECT_EQ(seen.url.find("elsewhere"), std::string::npos) << seen.url;
  }
  const auto cloud = ask_status().at("cloud").as_object();
  EXPECT_GE(cloud.at("unreachable_since_s").as_int64(), 180);
  EXPECT_EQ(cloud.at("last_presence"), "HTTP 413");
  EXPECT_EQ(cloud.at("last_poll"), "failed: connection refused");
  EXPECT_NE(log_.str().find("WARNING quavir_agent.detection.service The live status answers with "
                            "a redirect that is not followed (HTTP 301 to "
                            "https://elsewhere.test/x)"),
            std::string::npos)
      << log_.str();

  cloud_.answer("/agent/live-status", {{200, R"({"busy": true})"}});
  loop_.advance(10.0);
  EXPECT_EQ(tray.reasons.back(), "Your QUAVIR account says you are busy");
  EXPECT_EQ(ask_status().at("cloud").at("unreachable_since_s"), nullptr);
  tray.quit();
  loop_.run_until([&] { return status.has_value(); }, 60.0);
}

// A status set by hand, from the tray's "Status" submenu and through the control socket: the
// display shows it and does not move when the microphone comes; the tray says it is the person's
// and until when, and checks its choice; the presence report carries it; --status shows it. At
// its end the display shows the state of that moment at once and a notice says so. A restart
// finds it with its end.
TEST_F(AgentRunTest, AStatusSetByHandHoldsUntilItsEndAcrossARestart) {
  save_display_settings(
      [](config::AppSettings& settings) { settings.api.poll_interval = util::Seconds(10.0); });
  cloud_.answer("/agent/live-status", {{200, R"({"busy": false})"}});
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  auto env = environment();
  env.ble_platform.central = display;
  const double start = loop_.now();
  env.wall_now = [this, start] {
    return 1'800'000'000 + static_cast<std::int64_t>(loop_.now() - start);
  };
  env.build_detector = [](const config::RuntimeSettings&) {
    auto detector = std::make_unique<testing::StubDetector>(12.0);  // a call from 12 s on
    detector->applications = {"Firefox"};
    return detector;
  };
  testing::RecordingNotifier::Record notices;
  record_notifications(env, notices);
  auto shown = [&] {
    const auto& last = display->writes().back().data;
    return std::string(last.begin(), last.end());
  };
  RecordingTray tray;
  auto o = options();
  o.control_socket = dir_ / "agent.sock";
  o.manual_status_file = dir_ / "manual-status.json";
  std::optional<int> status;
  start_run(o, &tray, env, status);
  loop_.advance(5.0);
  ASSERT_EQ(tray.status_choices.size(), 7u);
  EXPECT_EQ(tray.status_choices[0].label, "Busy for 30 min");
  EXPECT_EQ(tray.status_checked, "auto");
  EXPECT_EQ(ask_status().at("manual"), nullptr);

  std::thread([&] { tray.status_chosen("free-30m", ""); }).join();  // on the tray's thread
  loop_.advance(1.0);
  EXPECT_EQ(shown(), "FREE");
  EXPECT_EQ(tray.status_checked, "free-30m");
  const auto until = util::local_clock(1'800'000'000 + 5 + 1800, 1'800'000'000 + 5);
  EXPECT_EQ(tray.reasons.back(), "Set by you until " + until);
  // Logged as a person reads it: its end in local time, not seconds since the epoch.
  EXPECT_NE(log_.str().find("INFO app Status set by hand: free, until " + until), std::string::npos)
      << log_.str();
  loop_.advance(30.0);  // the microphone came at 12 s: the display does not move
  EXPECT_EQ(shown(), "FREE");
  const auto presence = cloud_.requests_to("/agent/presence");
  ASSERT_FALSE(presence.empty());
  EXPECT_EQ(boost::json::parse(presence.back().body.value_or("")),
            boost::json::parse(R"({"status": "busy", "manual": {"status": "free", "text": null,
                                   "until": "2027-01-15T08:30:05Z"}})"));
  EXPECT_EQ(ask_status().at("manual").at("status"), "free");

  // Through the control socket, for a minute, with a text; a bad one changes nothing.
  EXPECT_EQ(ask_set(R"({"status": "busy", "text": "a\u0007b"})").at("ok"), false);
  EXPECT_EQ(ask_set(R"({"status": "busy", "text": "Focus time", "until": )" +
                    std::to_string(env.wall_now() + 60) + "}")
                .at("ok"),
            true);
  loop_.advance(1.0);
  EXPECT_EQ(shown(), "Focus time");
  EXPECT_EQ(tray.status_checked, "");
  loop_.advance(60.0);
  EXPECT_EQ(shown(), "BUSY");  // the microphone's, at once
  EXPECT_EQ(tray.status_checked, "auto");
  EXPECT_EQ(tray.reasons.back(), "The microphone is in use (Firefox)");
  ASSERT_FALSE(notices.shown.empty());
  EXPECT_EQ(notices.shown.back().summary, "Your status is automatic again");

  // Busy until changed, then a restart: it holds.
  std::thread([&] { tray.status_chosen("busy", ""); }).join();
  loop_.advance(1.0);
  EXPECT_EQ(notices.withdrawn.back(), "manual-status-ended");
  tray.quit();
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  RecordingTray again;
  std::optional<int> second;
  start_run(o, &again, env, second);
  loop_.advance(5.0);
  EXPECT_EQ(again.status_checked, "busy");
  EXPECT_EQ(again.reasons.back(), "Set by you until you change it");
  EXPECT_EQ(ask_status().at("manual").at("until"), nullptr);
  again.quit();
  loop_.run_until([&] { return second.has_value(); }, 60.0);
  EXPECT_EQ(second, 0);
}

// "Unlink this computer…": the token is forgotten, in the file too, the cloud is no longer asked
// and its status no longer counts, the tray offers "Pair again…", and pairing links it again.
TEST_F(AgentRunTest, UnlinkingForgetsTheTokenAndPairingLinksAgain) {
  save_display_settings(
      [](config::AppSettings& settings) { settings.api.poll_interval = util::Seconds(10.0); });
  cloud_.respond("/agent/live-status", []() -> testing::ScriptedCloud::Reply {
    return {200, R"({"busy": true, "payload": "In a meeting"})"};
  });
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  cloud_.answer("/agent/pair/register", {{201}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "approved", "token": "tok-2"})"}});
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  auto env = environment();
  env.ble_platform.central = display;
  RecordingTray tray;
  auto o = options();
  o.control_socket = dir_ / "agent.sock";
  std::optional<int> status;
  start_run(o, &tray, env, status);
  loop_.advance(15.0);
  ASSERT_TRUE(tray.unlink);
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · BUSY · In a meeting");

  std::thread([&] { tray.unlink(); }).join();  // confirmed, on the tray's thread
  loop_.advance(1.0);
  EXPECT_EQ(config::SettingsStore(dir_ / "config.json").load().api.token, "");
  EXPECT_EQ(config::SettingsStore(dir_ / "config.json").load().ble.device_address, "AA");
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · Not linked");
  EXPECT_EQ(tray.action_label, "Pair again…");
  EXPECT_FALSE(tray.unlink);  // nothing to unlink meanwhile
  const auto& last = display->writes().back().data;
  EXPECT_EQ(std::string(last.begin(), last.end()), "FREE");  // the account's status is gone
  EXPECT_EQ(ask_status().at("paired"), false);
  EXPECT_EQ(ask_status().at("stage"), "not linked");  // as the tray says
  const auto polls = cloud_.requests_to("/agent/live-status").size();
  loop_.advance(60.0);
  EXPECT_EQ(cloud_.requests_to("/agent/live-status").size(), polls);

  std::thread([&] { tray.action(); }).join();
  loop_.advance(10.0);
  EXPECT_EQ(config::SettingsStore(dir_ / "config.json").load().api.token, "tok-2");
  EXPECT_GT(cloud_.requests_to("/agent/live-status").size(), polls);
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · BUSY · In a meeting");
  EXPECT_EQ(ask_status().at("paired"), true);
  EXPECT_EQ(ask_status().at("stage"), "running");
  EXPECT_TRUE(tray.unlink);
  tray.quit();
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
}

// A code asked for with "Pair again…" that nobody approves expires without ending the agent, and
// the person is told what to do now: ask for another.
TEST_F(AgentRunTest, PairAgainCodeThatExpiresLeavesTheAgentRunningAndSaysWhatToDo) {
  save_display_settings(
      [](config::AppSettings& settings) { settings.api.poll_interval = util::Seconds(10.0); });
  cloud_.answer("/agent/live-status", {{401}});
  cloud_.answer("/agent/pair/register", {{201}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "expired"})"}});
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  testing::RecordingNotifier::Record notices;
  auto env = environment();
  record_notifications(env, notices);
  env.ble_platform.central = std::make_shared<ble::InMemoryDisplay>("AA");
  RecordingTray tray;
  std::optional<int> status;
  start_run(options(), &tray, env, status);
  loop_.advance(30.0);
  ASSERT_EQ(tray.action_label, "Pair again…");
  std::thread([&] { tray.action(); }).join();
  loop_.advance(1.0);
  // The rejection's notice picked while the code waits: that code's page opens again, and no
  // second code comes.
  ASSERT_EQ(opened_.size(), 1u);
  ASSERT_FALSE(notices.shown.empty());
  ASSERT_EQ(notices.shown[0].key, "token-rejected");
  std::thread([&] { notices.shown[0].action->picked(); }).join();
  loop_.advance(0.1);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[1], opened_[0]);
  loop_.advance(19.0);
  EXPECT_EQ(cloud_.requests_to("/agent/pair/register").size(), 1u);
  EXPECT_NE(console_.str().find("\n  Code expired. Choose \u201cPair again\u2026\u201d for a new "
                                "code.\n\n"),
            std::string::npos)
      << console_.str();
  EXPECT_EQ(console_.str().find("Restart the agent"), std::string::npos);
  EXPECT_FALSE(status.has_value());
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · Not linked");
  EXPECT_EQ(tray.action_label, "Pair again…");
  tray.quit();
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
}

// A display out of reach is notified once it has been for 2 minutes, withdrawn when it is back,
// notified again after the next 2 minutes away, and withdrawn when the agent stops.
TEST_F(AgentRunTest, DisplayOutOfReachForTwoMinutesIsNotifiedUntilItIsBack) {
  save_display_settings();
  // A status that changes with every poll: the link writes, and so finds a lost display soon.
  int polls = 0;
  cloud_.respond("/agent/live-status", [&polls]() -> testing::ScriptedCloud::Reply {
    return {200, ++polls % 2 ? R"({"busy": true})" : R"({"busy": false})"};
  });
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  testing::RecordingNotifier::Record notices;
  auto env = environment();
  record_notifications(env, notices);
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  display->reachable = false;
  env.ble_platform.central = display;
  std::optional<int> status;
  start_run(options(), nullptr, env, status);
  loop_.advance(110.0);
  EXPECT_TRUE(notices.steps.empty());
  loop_.advance(15.0);
  ASSERT_EQ(notices.steps, std::vector<std::string>{"show:display-out-of-reach"});
  EXPECT_NE(notices.shown[0].body.find("AA"), std::string::npos);
  loop_.advance(300.0);  // still away: nothing more
  EXPECT_EQ(notices.steps.size(), 1u);

  display->reachable = true;
  loop_.run_until([&] { return notices.steps.size() == 2; }, 120.0);
  EXPECT_EQ(notices.steps.back(), "withdraw:display-out-of-reach");
  display->drop_link();
  display->reachable = false;
  loop_.advance(60.0);  // however soon the link sees the loss, 2 minutes have not passed
  EXPECT_EQ(notices.steps.size(), 2u);
  loop_.run_until([&] { return notices.steps.size() == 3; }, 600.0);
  EXPECT_EQ(notices.steps.back(), "show:display-out-of-reach");
  std::raise(SIGTERM);
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(notices.steps.back(), "withdraw:display-out-of-reach");  // nothing stays on screen
}

// A display that takes the link but refuses every text is not reached: the 2 minutes count on
// through its brief links, and the log says so once, then reminds, instead of a line a try.
TEST_F(AgentRunTest, ADisplayThatTakesTheLinkButNoTextIsOutOfReach) {
  save_display_settings();
  testing::RecordingNotifier::Record notices;
  auto env = environment();
  record_notifications(env, notices);
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  display->write_fault = [](const ble::InMemoryDisplay::TimedWrite&) {
    return std::optional<std::string>("write refused");
  };
  env.ble_platform.central = display;
  std::optional<int> status;
  start_run(options(), nullptr, env, status);
  loop_.advance(115.0);
  EXPECT_GE(display->calls(ble::DisplayCall::connect), 5);
  EXPECT_TRUE(notices.steps.empty());
  loop_.advance(10.0);
  EXPECT_EQ(notices.steps, std::vector<std::string>{"show:display-out-of-reach"});
  const auto text = log_.str();
  const auto count = [&text](const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  // Told once (here its first refused write begins the spell); its links and failures are not a
  // line each (every 5 s), and a reminder comes at a minute.
  EXPECT_EQ(count("INFO app The display AA cannot be reached") +
                count("INFO app The display AA takes the link but answers no write"),
            1u)
      << text;
  EXPECT_LE(count("INFO app event=ble.connected"), 2u) << text;
  EXPECT_NE(text.find("INFO app The display AA has not been reached for 1 min"), std::string::npos)
      << text;
  display->write_fault = nullptr;
  std::raise(SIGTERM);
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
}

// A display that drops the link while nothing is written (a steady status) is seen gone by the
// link's next keepalive: the tray says so, the log has its event, and 2 minutes away are notified;
// back in range, the tray shows the state again.
TEST_F(AgentRunTest, LinkDroppedByTheDisplayWhileIdleIsSeenGone) {
  save_display_settings();
  RecordingTray tray;
  testing::RecordingNotifier::Record notices;
  auto env = environment();
  record_notifications(env, notices);
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  env.ble_platform.central = display;
  std::optional<int> status;
  start_run(options(), &tray, env, status);
  loop_.advance(1.0);
  ASSERT_EQ(tray.statuses.back(), "QUAVIR · FREE");
  display->drop_link();
  display->reachable = false;
  loop_.advance(25.0);  // beyond the keepalive's 20 s
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · Disconnected");
  const auto lines = event_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO event=ble.disconnected payload={'address': 'AA'}"),
            lines.end())
      << log_.str();
  loop_.advance(120.0);
  EXPECT_EQ(notices.steps, std::vector<std::string>{"show:display-out-of-reach"});

  display->reachable = true;
  // Withdrawn once the display has taken the state again.
  loop_.run_until([&] { return notices.steps.back() == "withdraw:display-out-of-reach"; }, 60.0);
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · FREE");
  tray.quit();
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
}

// SIGTERM while a display write hangs and with a platform whose disconnect fails: the shutdown
// still ends the write and the link, and the run ends with the disconnect's failure instead of
// waiting for ever.
TEST_F(AgentRunTest, SigtermWithAHungWriteAndAFailingDisconnectReportsTheFailure) {
  save_display_settings();
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  display->hang_call(ble::DisplayCall::write, 1);
  display->fail_calls(ble::DisplayCall::disconnect, "adapter gone");
  auto env = environment();
  env.ble_platform.central = display;
  env.build_detector = [](const config::RuntimeSettings&) {
    return std::make_unique<testing::StubDetector>(0.0);
  };
  std::optional<async::Task::Result> ended;
  loop_.spawn(
      [](RunOptions o, AgentEnvironment e) -> Awaitable<void> {
        co_await run(std::move(o), nullptr, std::move(e));
      }(options(), env),
      [&](const async::Task::Result& r) { ended = r; });
  loop_.advance(1.0);                                     // well within the write's own 5 s limit
  ASSERT_EQ(display->calls(ble::DisplayCall::write), 1);  // "BUSY" is in flight
  ASSERT_FALSE(ended);
  std::raise(SIGTERM);  // through the loop's signal handling
  loop_.run_until([&] { return ended.has_value(); }, 60.0);
  ASSERT_EQ(ended->outcome, async::Task::Outcome::failed);
  EXPECT_EQ(log::failure_message(ended->failure), "adapter gone");
  const auto lines = event_lines();
  const auto stopping =
      std::find(lines.begin(), lines.end(), "DEBUG event=app.stopping payload={}");
  ASSERT_NE(stopping, lines.end());
  EXPECT_EQ(std::vector<std::string>(stopping + 1, lines.end()),
            (std::vector<std::string>{"INFO event=ble.disconnected payload={'address': 'AA'}"}));
  EXPECT_EQ(log_.str().find("BLE send task failed"), std::string::npos) << log_.str();
  EXPECT_EQ(log_.str().find("BLE write skipped"), std::string::npos) << log_.str();
}

// The cloud says busy with a text: the display receives that text; presence and battery reports
// carry the token and their bodies; the token appears in no log line.
TEST_F(AgentRunTest, CloudStatusReachesTheDisplayAndReportsCarryTheToken) {
  save_display_settings(
      [](config::AppSettings& settings) { settings.api.token = "TOPSECRET-TOKEN"; });
  cloud_.answer("/agent/live-status", {{200, R"({"busy": true, "payload": "In a meeting"})"}});
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  display->battery = {77};
  auto env = environment();
  env.ble_platform.central = display;
  std::optional<int> status;
  start_run(options(), nullptr, env, status);
  loop_.advance(30.0);
  std::vector<std::string> written;
  for (const auto& w : display->writes()) {
    written.emplace_back(w.data.begin(), w.data.end());
  }
  EXPECT_NE(std::find(written.begin(), written.end(), "In a meeting"), written.end());
  EXPECT_EQ(written.back(), "In a meeting");

  const auto presence = cloud_.requests_to("/agent/presence");
  ASSERT_GE(presence.size(), 2u);  // at once, then 25 s later
  EXPECT_EQ(presence[0].body, R"({"status":"free"})");
  EXPECT_EQ(presence[0].method, "POST");
  const auto battery = cloud_.requests_to("/agent/battery");
  ASSERT_EQ(battery.size(), 1u);  // after the connection
  EXPECT_EQ(battery[0].method, "PATCH");
  EXPECT_EQ(battery[0].body, R"({"level":77})");
  for (const auto& request : cloud_.requests) {
    EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                        std::pair<std::string, std::string>{"x-agent-key", "TOPSECRET-TOKEN"}),
              request.headers.end())
        << request.url;
  }
  std::raise(SIGTERM);
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cloud_.sessions_open, 0);  // every session was closed with its loop
  EXPECT_EQ(log_.str().find("TOPSECRET"), std::string::npos) << log_.str();
}

// What a person asking the running agent learns: its display, link, last text and battery, the
// cloud's last answer and back-off, what detection sees; never the token. Asked from another
// thread, as `--status` asks, while the loop stands still on virtual time.
TEST_F(AgentRunTest, StatusTellsWhatTheRunSeesAndNeverTheToken) {
  save_display_settings([](config::AppSettings& settings) {
    settings.api.token = "TOPSECRET-TOKEN";
    settings.api.poll_interval = util::Seconds(10.0);
  });
  // A busy status first; then the token is rejected.
  cloud_.answer("/agent/live-status",
                {{200, R"({"busy": true, "payload": "In a meeting"})"}, {401}});
  cloud_.answer("/agent/presence", {{201}});
  cloud_.answer("/agent/battery", {{200}});
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  display->battery = {77};
  auto env = environment();
  env.ble_platform.central = display;
  env.build_detector = [](const config::RuntimeSettings&) {
    auto detector = std::make_unique<testing::StubDetector>(12.0);  // a call from 12 s on
    detector->applications = {"Firefox"};
    return detector;
  };
  auto o = options();
  o.control_socket = dir_ / "agent.sock";
  o.no_tray_reason = "there is no graphical session";
  std::optional<int> status;
  start_run(o, nullptr, env, status);
  loop_.advance(15.0);  // two polls: the busy status, then the rejection

  const auto document = ask_status();
  EXPECT_EQ(boost::json::serialize(document).find("TOPSECRET"), std::string::npos) << document;
  EXPECT_EQ(document.at("pid"), ::getpid());
  EXPECT_EQ(document.at("uptime_s"), 15);
  EXPECT_EQ(document.at("stage"), "not linked");  // as the tray says while the token is rejected
  EXPECT_EQ(document.at("paired"), true);
  EXPECT_EQ(document.at("token_rejected"), true);
  EXPECT_TRUE(document.at("pairing").is_null());
  EXPECT_EQ(document.at("settings_file"), boost::json::value((dir_ / "config.json").string()));
  const auto& shown = document.at("display").as_object();
  EXPECT_EQ(shown.at("address"), "AA");
  EXPECT_EQ(shown.at("link"), "up");
  EXPECT_EQ(shown.at("last_text"), "BUSY");
  EXPECT_EQ(shown.at("battery_percent"), 77);
  const auto& cloud = document.at("cloud").as_object();
  EXPECT_EQ(cloud.at("last_poll"), "rejected (401)");
  EXPECT_EQ(cloud.at("last_poll_age_s"), 5);
  EXPECT_EQ(cloud.at("back_off_s"), 15);  // 20 s after the first rejection, 5 s of it gone
  EXPECT_EQ(cloud.at("live_status").at("busy"), true);
  EXPECT_EQ(cloud.at("live_status").at("text"), "In a meeting");
  EXPECT_EQ(cloud.at("live_status_age_s"), 15);
  EXPECT_EQ(document.at("detection").at("camera"), false);
  EXPECT_EQ(document.at("detection").at("microphone"), true);
  EXPECT_EQ(document.at("detection").at("applications"), boost::json::array({"Firefox"}));
  EXPECT_EQ(document.at("detection").at("age_s"), 3);
  EXPECT_EQ(document.at("tray").at("shown"), false);
  EXPECT_EQ(document.at("tray").at("why_not"), "there is no graphical session");
  EXPECT_EQ(document.at("attention"), boost::json::array({"token-rejected"}));

  // The link drops and comes back: the rewrite that put the text on the display again is when
  // it was sent.
  loop_.advance(100.0);
  EXPECT_GE(ask_status().at("display").at("last_text_age_s").as_int64(), 100);
  display->drop_link();
  loop_.advance(20.0);
  const auto again = ask_status().at("display").as_object();
  EXPECT_EQ(again.at("link"), "up");
  EXPECT_EQ(again.at("last_text"), "BUSY");
  EXPECT_LE(again.at("last_text_age_s").as_int64(), 20);

  std::raise(SIGTERM);
  loop_.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "agent.sock"));
}

// A tray whose icon waits for the desktop's tray host is not said to be shown until it is.
TEST(AgentStatusTray, AnIconWaitingForATrayHostIsNotShown) {
  RecordingTray tray;
  tray.icon_shown = false;
  AgentStatus status("1.2.3", "/c.json", "shown");
  status.follow_tray(&tray);
  EXPECT_EQ(status.document().at("tray"),
            boost::json::parse(
                R"({"shown": false, "why_not": "waiting for the desktop's system tray"})"));
  tray.icon_shown = true;
  EXPECT_EQ(status.document().at("tray"),
            boost::json::parse(R"({"shown": true, "why_not": null})"));
}

TEST(StatusText, WhatAPersonReads) {
  struct Case {
    const char* document;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {R"json({"version": "1.2.3", "pid": 42, "uptime_s": 3725, "stage": "running", "paired": true,
           "token_rejected": true, "settings_file": "/home/u/.config/quavir/config.json",
           "display": {"address": "C0:FF:EE:00:00:01", "link": "up", "link_since_s": 12,
                       "last_text": "In a meeting", "last_text_age_s": 3,
                       "battery_percent": 77, "battery_age_s": 300},
           "cloud": {"last_poll": "rejected (401)", "last_poll_age_s": 1,
                     "last_presence": "HTTP 413", "last_presence_age_s": 20,
                     "last_battery_report": null, "last_battery_report_age_s": null,
                     "live_status": {"busy": true, "upcoming": false, "text": "In a meeting"},
                     "live_status_age_s": 90, "back_off_s": 125},
           "detection": {"camera": false, "microphone": true,
                         "applications": ["Firefox", "cheese"], "age_s": 4},
           "tray": {"shown": false, "why_not": "there is no graphical session"},
           "attention": ["token-rejected", "display-out-of-reach"]})json",
       {"QUAVIR agent 1.2.3 (pid 42)", "State:         running, up 1 h",
        "Paired:        rejected: the service no longer accepts this computer\u2019s link (pair "
        "again)",
        "Settings:      /home/u/.config/quavir/config.json", "Display:       C0:FF:EE:00:00:01",
        "  Link:        up since 12 s ago", "  Showing:     \u201cIn a meeting\u201d, sent 3 s ago",
        "  Battery:     77 %, read 5 min ago", "Cloud:         last poll rejected (401), 1 s ago",
        "  Presence:    HTTP 413, 20 s ago", "  Battery sent: not yet",
        "  Live status: busy \u00b7 \u201cIn a meeting\u201d, 1 min ago",
        "  Backing off: 2 min left (the token is rejected: pair again)",
        "Detection:     camera off, microphone in use (Firefox, cheese)",
        "Tray:          not shown: there is no graphical session",
        "Attention:     token-rejected, display-out-of-reach"}},
      // Just started, still pairing: nothing known yet.
      {R"json({"version": "1.2.3", "pid": 42, "uptime_s": 2, "stage": "pairing", "paired": false,
           "pairing": {"code": "BCDFGH", "link": "https://app.quavir.io/device?pair=BCDFGH",
                       "left_s": 272},
           "settings_file": "/c.json",
           "display": {"address": null, "why_none": "it is looked for once the agent is linked",
                       "link": "down", "link_since_s": 2, "last_text": null,
                       "last_text_age_s": null, "battery_percent": null, "battery_age_s": null},
           "cloud": {"last_poll": null, "last_poll_age_s": null, "live_status": null,
                     "live_status_age_s": null, "back_off_s": null},
           "detection": {"camera": null, "microphone": null, "applications": [], "age_s": null},
           "tray": {"shown": true, "why_not": null}})json",
       {"QUAVIR agent 1.2.3 (pid 42)", "State:         pairing, up 2 s", "Paired:        no",
        "  Code:        BCDFGH, 4:32 left",
        "  Approve at:  https://app.quavir.io/device?pair=BCDFGH", "Settings:      /c.json",
        "Display:       none set (it is looked for once the agent is linked)",
        "Cloud:         not polled yet", "Detection:     nothing seen yet", "Tray:          shown",
        "Attention:     nothing"}},
      // The cloud's texts, and any other, reach the terminal escaped.
      {R"json({"version": "1.2.3", "pid": 42, "uptime_s": 2, "stage": "running", "paired": true,
           "settings_file": "/c\u001b[2J.json",
           "display": {"address": "C0", "link": "down", "link_since_s": 2,
                       "last_error": "Device \u001b[1mgone",
                       "last_text": "\u001b]0;owned\u0007\r\n2026-12-16 WARNING forged",
                       "last_text_age_s": 1},
           "cloud": {"last_poll": "failed: \u001b[31mred", "last_poll_age_s": 1,
                     "live_status": {"busy": true, "text": "\u009b2J"}, "live_status_age_s": 1,
                     "back_off_s": 125},
           "detection": {"camera": true, "microphone": false, "applications": ["a\u0007"]},
           "tray": {"shown": false, "why_not": "\u001bc"},
           "attention": ["x\ny"]})json",
       {"QUAVIR agent 1.2.3 (pid 42)", "State:         running, up 2 s", "Paired:        yes",
        "Settings:      /c\\x1b[2J.json", "Display:       C0",
        "  Link:        down since 2 s ago (Device \\x1b[1mgone)",
        "  Showing:     \u201c\\x1b]0;owned\\x07\\r\\n2026-12-16 WARNING forged\u201d, sent 1 s "
        "ago",
        "  Battery:     not read yet", "Cloud:         last poll failed: \\x1b[31mred, 1 s ago",
        "  Live status: busy \u00b7 \u201c\\u009b2J\u201d, 1 s ago",
        "  Backing off: 2 min left (the service asked to wait)",
        "Detection:     camera in use, microphone off (a\\x07)", "Tray:          not shown: \\x1bc",
        "Attention:     x\\ny"}},
  };
  // The JSON form escapes the C1 controls as it does the C0 ones, and reads back the same.
  const auto hostile =
      boost::json::parse(R"({"text": "\u001b]0;t\u0007\u009b2J \u00e9\u0080\u007f", "n": 1})");
  const auto shown = status_json(hostile);
  EXPECT_EQ(shown, "{\"text\":\"\\u001b]0;t\\u0007\\u009b2J \u00e9\\u0080\\u007f\",\"n\":1}");
  EXPECT_EQ(boost::json::parse(shown), hostile);
  for (const auto& c : cases) {
    std::ostringstream out;
    print_status(boost::json::parse(c.document), out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines) << out.str();
  }
}

}  // namespace
}  // namespace quavir_agent::app
