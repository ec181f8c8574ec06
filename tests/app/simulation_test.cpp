/*
 * Runs whole simulated sessions on virtual time and checks what an observer sees of them: the
 * events in order, the payloads written to the fake display and the final status. A recording
 * consumer turns each event into a line of text, and the tests compare those lines. Further tests
 * cover a consumer that throws, a missing consumer, a damaged settings file and unknown scenario
 * names.
 */
#include "app/simulation.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::app {
namespace {

using testing::VirtualLoop;

// Collects events as text. The consumer it hands out keeps a pointer to it, so it must stay in
// place and outlive the run.
struct Recorded {
  std::vector<std::string> lines;  // "topic payload"
  EventConsumer consumer() {
    return [this](const events::AgentEvent& e) -> async::Pending {
      // Joined into one string, so that a single comparison covers both topic and payload.
      lines.push_back(std::string(to_string(e.topic())) + " " +
                      events::format_payload(e.payload()));
      return std::nullopt;
    };
  }
  // Leaves out the link's events. They are compared on their own, so the expected lists do not
  // depend on how they fall between the others.
  std::vector<std::string> without_link() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (!l.starts_with("ble.")) {
        out.push_back(l);
      }
    }
    return out;
  }
};

TEST(SimulationSession, DefaultScenarioEventOrder) {
  // A scale of 0 drops the scenario's waits. The order must come from the sequence of steps and
  // not from the time between them, so both runs expect the same lists.
  for (double scale : {0.0, 1.0}) {
    SCOPED_TRACE(scale);
    VirtualLoop loop;
    testing::TempDir dir;
    Recorded recorded;
    SimulationOptions options;
    options.config_path = dir / "config.json";
    options.delay_scale = scale;
    options.event_consumer = recorded.consumer();
    auto result = loop.run(run_simulation_session(options));

    const std::string path = (dir / "config.json").string();
    // The first detection brings no occupancy event, since a session starts free and nothing is in
    // use. Only the start and the end of the meeting change the status.
    EXPECT_EQ(
        recorded.without_link(),
        (std::vector<std::string>{
            "app.started {'config_path': '" + path + "', 'ble_configured': True, 'simulate': True}",
            "simulation.started {'scenario': 'default', 'delay_scale': " +
                std::string(scale == 0.0 ? "0.0" : "1.0") + "}",
            "detection.updated {'source': 'sim:init', 'camera_in_use': False, "
            "'microphone_in_use': False, 'active_resources': []}",
            "detection.updated {'source': 'sim:meeting-start', 'camera_in_use': False, "
            "'microphone_in_use': True, 'active_resources': ['microphone']}",
            "occupancy.changed {'previous_status': 'free', 'current_status': 'busy', "
            "'reason': 'resources active: microphone'}",
            "detection.updated {'source': 'sim:meeting-end', 'camera_in_use': False, "
            "'microphone_in_use': False, 'active_resources': []}",
            "occupancy.changed {'previous_status': 'busy', 'current_status': 'free', "
            "'reason': 'no active camera or microphone usage'}",
            "simulation.completed {'scenario': 'default'}",
            "app.stopping {}",
        }));
    std::vector<std::string> link;
    for (const auto& l : recorded.lines) {
      if (l.starts_with("ble.")) {
        link.push_back(l);
      }
    }
    // The payloads are the ASCII codes of the text: 42 55 53 59 is BUSY and 46 52 45 45 is FREE.
    // There is no write for the initial free state.
    EXPECT_EQ(link, (std::vector<std::string>{
                        "ble.connecting {'address': 'SIMULATED-DEVICE'}",
                        "ble.connected {'address': 'SIMULATED-DEVICE'}",
                        "ble.payload_sent {'address': 'SIMULATED-DEVICE', 'payload_hex': "
                        "'42555359'}",
                        "ble.payload_sent {'address': 'SIMULATED-DEVICE', 'payload_hex': "
                        "'46524545'}",
                        "ble.disconnected {'address': 'SIMULATED-DEVICE'}",
                    }));
    // The disconnect comes after "app.stopping", as the very last event.
    EXPECT_EQ(recorded.lines.back(), "ble.disconnected {'address': 'SIMULATED-DEVICE'}");

    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.fake_clients.size(), 1u);
    const auto& writes = result.fake_clients[0]->writes;
    const std::string characteristic = "0000feed-0000-1000-8000-00805f9b34fb";
    EXPECT_EQ(writes,
              (std::vector<ble::RecordedWrite>{{characteristic, ble::to_bytes("BUSY"), true},
                                               {characteristic, ble::to_bytes("FREE"), true}}));
    // The result keeps the container alive, so its state can still be read after the run.
    EXPECT_EQ(result.container->state_machine.current_status(), domain::OccupancyStatus::FREE);
    // The path is reported in the start event, but a simulation does not write its settings there.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
  }
}

// The scenario with a status set by hand: the display shows the person's text, stays on it while
// the microphone comes, shows the hardware's BUSY when it ends, then FREE.
TEST(SimulationSession, AStatusSetByHandHoldsTheDisplayThenTheHardwareDecides) {
  for (const double scale : {1.0, 0.0}) {  // in order without waits too
    SCOPED_TRACE(scale);
    VirtualLoop loop;
    Recorded recorded;
    SimulationOptions options;
    options.scenario = "manual";
    options.delay_scale = scale;
    options.event_consumer = recorded.consumer();
    auto result = loop.run(run_simulation_session(options));
    std::vector<std::string> sent;
    for (const auto& line : recorded.lines) {
      if (line.starts_with("ble.payload_sent")) {
        // Cuts the address off the front and keeps the rest of the line, which is why the expected
        // strings end with a brace.
        sent.push_back(line.substr(line.find("'payload_hex'")));
      }
    }
    // The microphone coming into use while the text is held causes no write of its own; BUSY
    // follows only when the hold ends.
    EXPECT_EQ(sent,
              (std::vector<std::string>{"'payload_hex': '466f6375732074696d65'}",  // Focus time
                                        "'payload_hex': '42555359'}",              // BUSY
                                        "'payload_hex': '46524545'}"}));           // FREE
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.container->state_machine.current_status(), domain::OccupancyStatus::FREE);
  }
}

TEST(SimulationSession, EveryBuiltInScenarioEndsFreeAndUnknownNamesRunTheDefault) {
  // Names are case-sensitive, so "Bounce" is the unknown one. It runs the default scenario, yet
  // the completion event carries the name as given.
  for (const char* scenario : {"bounce", "camera-only", "manual", "Bounce"}) {
    VirtualLoop loop;
    Recorded recorded;
    SimulationOptions options;
    options.scenario = scenario;
    options.delay_scale = 0.0;
    options.event_consumer = recorded.consumer();
    auto result = loop.run(run_simulation_session(options));
    EXPECT_EQ(result.container->state_machine.current_status(), domain::OccupancyStatus::FREE);
    const auto events = recorded.without_link();
    // Guards the index below, which would wrap around on a shorter list because size() is
    // unsigned.
    ASSERT_GE(events.size(), 2u);
    // Second from the end, because "app.stopping" is the last event besides the link's.
    EXPECT_EQ(events[events.size() - 2],
              "simulation.completed {'scenario': '" + std::string(scenario) + "'}");
  }
}

TEST(SimulationSession, DamagedSettingsFileIsLeftAlone) {
  VirtualLoop loop;
  testing::TempDir dir;
  // Not valid JSON, so reading it as settings would fail.
  testing::write_file(dir / "config.json", "{ not json");
  SimulationOptions options;
  options.config_path = dir / "config.json";
  options.delay_scale = 0.0;
  loop.run(run_simulation_session(options));
  EXPECT_EQ(testing::read_file(dir / "config.json"), "{ not json");
  // The damaged file is neither overwritten nor set aside under another name; a simulation has no
  // business with the user's settings.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.corrupt"));
}

TEST(SimulationSession, ConsumerFailingAtTheSecondStepStillGetsTheCleanUp) {
  VirtualLoop loop;
  Recorded recorded;
  SimulationOptions options;
  options.delay_scale = 0.0;
  auto record = recorded.consumer();
  // Records first and throws afterwards, so the event that caused the failure is in the list as
  // well.
  options.event_consumer = [&](const events::AgentEvent& e) -> async::Pending {
    record(e);
    // Gives null for other kinds of event, which the condition tests before it looks at the
    // source.
    if (const auto* detection = e.get<events::DetectionUpdated>();
        detection && detection->snapshot.source == "sim:meeting-start") {
      throw std::runtime_error("consumer failed");
    }
    return std::nullopt;
  };
  // The consumer's exception reaches the caller, but only after the closing events below have been
  // published.
  EXPECT_THROW(loop.run(run_simulation_session(options)), std::runtime_error);
  const auto events = recorded.without_link();
  ASSERT_GE(events.size(), 2u);
  // Published although the scenario was broken off, so an observer can rely on the closing events
  // once the scenario has begun.
  EXPECT_EQ(events[events.size() - 2], "simulation.completed {'scenario': 'default'}");
  EXPECT_EQ(events.back(), "app.stopping {}");
  for (const auto& e : events) {
    EXPECT_EQ(e.find("sim:meeting-end"), std::string::npos);  // step 3 never came
  }
}

TEST(SimulationSession, ConsumerFailingOnAppStartedEndsTheSessionAtOnce) {
  VirtualLoop loop;
  int calls = 0;
  SimulationOptions options;
  options.event_consumer = [&](const events::AgentEvent&) -> async::Pending {
    ++calls;
    throw std::runtime_error("no");
  };
  // The failure strikes at the first event, before the scenario begins. A count of one shows that
  // no closing events follow in this case.
  EXPECT_THROW(loop.run(run_simulation_session(options)), std::runtime_error);
  EXPECT_EQ(calls, 1);
}

TEST(SimulationSession, WithoutAConsumerTheRunIsTheSame) {
  VirtualLoop loop;
  // Default options: no consumer, no settings path and the default scenario.
  auto result = loop.run(run_simulation_session({}));
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(result.fake_clients.size(), 1u);
  // One write for BUSY and one for FREE, as with a consumer.
  EXPECT_EQ(result.fake_clients[0]->writes.size(), 2u);
}

// The settings must be enough for the display link to run, while the API stays unconfigured and
// telemetry keeps its defaults, so a simulation has no account to report to.
TEST(SimulatedSettings, AreCompleteAndCarryNoToken) {
  const auto s = build_simulated_settings();
  EXPECT_TRUE(s.ble.is_configured());
  EXPECT_EQ(s.ble.device_address, "SIMULATED-DEVICE");
  EXPECT_EQ(s.ble.payload_encoding, "hex");
  EXPECT_EQ(s.runtime.poll_interval, util::Seconds(0.5));
  EXPECT_FALSE(s.api.is_configured());
  EXPECT_EQ(s.telemetry, config::TelemetrySettings{});
}

}  // namespace
}  // namespace quavir_agent::app
