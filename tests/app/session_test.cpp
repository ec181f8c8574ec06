/*
 * Checks that a session shuts down completely whatever goes wrong, and that a cancelled simulation
 * does too. One parameterized test builds a session around a simulated display and a stub
 * detector, lets it run into one fault, shuts it down and compares the failure that comes out with
 * the table. The events seen by a subscriber and the calls counted by the display then have to
 * stay still while virtual time runs on. The order matters: faults are scripted before the link
 * starts, and the session is destroyed before the final checks.
 */
#include "app/session.hpp"

#include <csignal>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/agent.hpp"
#include "app/simulation.hpp"
#include "async/event.hpp"
#include "async/timing.hpp"
#include "ble/simulated.hpp"
#include "stub_detector.hpp"
#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::app {
namespace {

using async::Awaitable;
using ble::DisplayCall;
using testing::VirtualLoop;

// What goes wrong, and where.
enum class Fault {
  none,
  connect_fails,
  connect_hangs,
  write_fails,
  write_hangs,
  disconnect_fails,
  disconnect_hangs,
  detector_stop_fails,
  detector_stop_hangs,
  stopping_handler_fails,
  stopping_handler_hangs,
};

// Sets up the faults that lie with the display. The detector and handler faults fall through to
// the default, since the test builds those parts itself.
void script(ble::InMemoryDisplay& display, Fault fault) {
  switch (fault) {
    case Fault::connect_fails:
      display.fail_calls(DisplayCall::connect, "Device not found");
      break;
    case Fault::connect_hangs:
      display.hang_call(DisplayCall::connect, 1);
      break;
    case Fault::write_fails:
      display.fail_calls(DisplayCall::write, "GATT error");
      break;
    case Fault::write_hangs:
      display.hang_call(DisplayCall::write, 1);
      break;
    case Fault::disconnect_fails:
      display.fail_calls(DisplayCall::disconnect, "adapter gone");
      break;
    case Fault::disconnect_hangs:
      display.hang_call(DisplayCall::disconnect, 1);
      break;
    default:
      break;
  }
}

// One fault with the outcome expected of it. The name also serves as the test's name, so names
// must stay distinct after their punctuation is replaced.
struct Case {
  Fault fault;
  const char* name;
  // Empty if the shutdown is to return normally.
  std::optional<std::string> reported;  // the failure the shutdown ends with
};

// Failures to connect or write belong to normal operation and do not surface at shutdown. Failures
// of the shutdown's own steps do, and a step that hangs is given up after a limit: 2 s for the
// disconnect, 5 s for the detector and for publishing.
const Case CASES[] = {
    {Fault::none, "nothing", std::nullopt},
    {Fault::connect_fails, "connect fails", std::nullopt},
    {Fault::connect_hangs, "connect hangs", std::nullopt},
    {Fault::write_fails, "write fails", std::nullopt},
    {Fault::write_hangs, "write hangs", std::nullopt},
    {Fault::disconnect_fails, "disconnect fails", "adapter gone"},
    {Fault::disconnect_hangs, "disconnect hangs",
     "the display did not answer the disconnect within 2 s"},
    {Fault::detector_stop_fails, "detector stop fails", "detector stop failed"},
    {Fault::detector_stop_hangs, "detector stop hangs",
     "stopping the detector did not finish within 5 s"},
    {Fault::stopping_handler_fails, "app.stopping handler fails", "handler failed"},
    {Fault::stopping_handler_hangs, "app.stopping handler hangs",
     "publishing app.stopping did not finish within 5 s"},
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class SessionShutdownTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override { log::configure_logging(log::Level::info); }

  // Nothing but the link's own events after "app.stopping", and no cancellation taken for a
  // failure anywhere in the log.
  void expect_clean_end(const std::vector<std::string>& topics) {
    // Searches for the first "app.stopping"; the assertion after it makes stepping past the
    // iterator valid.
    const auto stopping = std::find(topics.begin(), topics.end(), "app.stopping");
    ASSERT_NE(stopping, topics.end());
    for (auto it = stopping + 1; it != topics.end(); ++it) {
      EXPECT_TRUE(it->starts_with("ble.")) << *it;
    }
    const auto logged = log_.str();
    // The two texts by which Asio's cancellation error would show up. Cancelling is how the
    // shutdown ends its work, so neither may be logged as an error.
    EXPECT_EQ(logged.find("Operation canceled"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("operation_aborted"), std::string::npos) << logged;
  }

  std::ostringstream log_;
  testing::TempDir dir_;
};

// The least that makes the display configured, so the link has something to connect to.
config::AppSettings display_settings() {
  config::AppSettings settings;
  settings.ble.device_address = "AA";
  settings.ble.characteristic_uuid = "cc";
  return settings;
}

TEST_P(SessionShutdownTest, EveryFailurePointEndsCleanly) {
  const auto& c = GetParam();
  VirtualLoop loop;
  auto display = std::make_shared<ble::InMemoryDisplay>("AA");
  std::vector<std::string> topics;
  // Declared outside the block so that it outlives the session and can be compared once that is
  // gone.
  std::optional<std::string> reported;
  {
    Session session(loop.executor(), dir_ / "config.json", display_settings(), {display, nullptr});
    // Records each topic and returns nothing to wait for, so the recorder itself cannot delay a
    // publication.
    session.subscribe_all([&](const events::AgentEvent& e) -> async::Pending {
      topics.emplace_back(to_string(e.topic()));
      return std::nullopt;
    });
    if (c.fault == Fault::stopping_handler_fails || c.fault == Fault::stopping_handler_hangs) {
      const bool hang = c.fault == Fault::stopping_handler_hangs;
      // The two ways a handler can go wrong: throwing before it returns, or returning work that
      // never finishes.
      session.on<events::AppStopping>([hang](const events::AppStopping&) -> async::Pending {
        if (!hang) {
          throw std::runtime_error("handler failed");
        }
        // The lambda captures nothing, so the coroutine does not depend on the temporary it was
        // made from; the event it waits on lives in its own frame and is never set.
        return []() -> Awaitable<void> {
          async::Event never;
          co_await never.wait();
        }();
      });
    }
    // Must come before the connection starts, or the first connect would pass without the fault.
    script(*display, c.fault);
    loop.run(session.announce_start(false));
    const auto stop = c.fault == Fault::detector_stop_fails ? testing::StubDetector::Stop::fails
                      : c.fault == Fault::detector_stop_hangs
                          ? testing::StubDetector::Stop::hangs
                          : testing::StubDetector::Stop::honoured;
    session.build_pipeline(std::make_unique<testing::StubDetector>(1.0, stop));
    session.link().start_persistent_connection();
    session.start_detection();
    // Gives the link and the detection time to run into the fault, so the shutdown meets it
    // already under way.
    loop.advance(10.0);

    std::vector<events::AgentEvent> publications;
    publications.push_back({events::AppStopping{}});
    try {
      // The 60 s are far more than the 2 s and 5 s limits in the table, so a shutdown that waited
      // for the hanging part would show.
      loop.run(session.shutdown(std::move(publications)), 60.0);
    } catch (const std::exception& e) {
      // The failure is passed on, but it must not cut the clean-up short: the checks that follow
      // are the same for each case.
      reported = e.what();
    }
    EXPECT_FALSE(session.orchestrator().send_pending());
  }  // the session's scopes must be empty here (debug builds assert it)
  EXPECT_EQ(reported, c.reported);
  expect_clean_end(topics);
  // Taken after the session is destroyed. Any later event or connect or write would come from work
  // that outlived it.
  const auto published = topics.size();
  const auto calls = display->calls(DisplayCall::connect) + display->calls(DisplayCall::write);
  loop.advance(100.0);  // nothing of the session runs on
  EXPECT_EQ(topics.size(), published);
  EXPECT_EQ(display->calls(DisplayCall::connect) + display->calls(DisplayCall::write), calls);
}

// Test names may hold only letters, digits and underscores, so "app.stopping handler fails"
// becomes "app_stopping_handler_fails".
INSTANTIATE_TEST_SUITE_P(FailurePoints, SessionShutdownTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (auto& ch : name) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char may hold.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return name;
                         });

TEST(SimulationSessionCancel, CancelledWhileAWriteIsInFlightCleansUpAndEnds) {
  VirtualLoop loop;
  std::vector<std::string> topics;
  SimulationOptions options;
  options.display = std::make_shared<ble::InMemoryDisplay>(std::string(SIMULATED_DEVICE));
  // Long enough for the cancellation at 1 s to hit the write in the middle.
  options.display->set_delay(DisplayCall::write, async::Seconds(5.0));
  options.event_consumer = [&](const events::AgentEvent& e) -> async::Pending {
    topics.emplace_back(to_string(e.topic()));
    return std::nullopt;
  };
  std::optional<async::Task::Result> result;
  // Takes the options by value, so they live in the coroutine's frame for as long as the task
  // runs. The test's own copy shares the display and can inspect it.
  auto session = [](SimulationOptions o) -> Awaitable<void> {
    co_await run_simulation_session(std::move(o));
  };
  auto task = loop.spawn(session(options), [&](const async::Task::Result& r) { result = r; });
  // "BUSY" is pushed at 0.3 s and its write takes 5 s: at 1 s it is in flight.
  loop.advance(1.0);
  // Calls are counted when they start, writes recorded when they complete; the difference shows
  // that the write is in flight.
  ASSERT_EQ(options.display->calls(DisplayCall::write), 1);
  task.cancel();
  // Cancelling only asks the task to stop. The loop has to run on so that the clean-up can take
  // its steps.
  loop.run_until([&] { return result.has_value(); }, 60.0);
  EXPECT_EQ(result->outcome, async::Task::Outcome::cancelled);
  EXPECT_TRUE(options.display->writes().empty());  // the write was cancelled, not completed
  const auto stopping = std::find(topics.begin(), topics.end(), "app.stopping");
  ASSERT_NE(stopping, topics.end());
  // The completion event is published on the cancelled path too, directly before the stopping
  // event.
  EXPECT_EQ(*(stopping - 1), "simulation.completed");
  for (auto it = stopping + 1; it != topics.end(); ++it) {
    EXPECT_TRUE(it->starts_with("ble.")) << *it;
  }
  // The link is closed last, even though its write was cut off.
  EXPECT_EQ(topics.back(), "ble.disconnected");
  const auto published = topics.size();
  loop.advance(100.0);
  EXPECT_EQ(topics.size(), published);
}

}  // namespace
}  // namespace quavir_agent::app
