#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/container.hpp"
#include "ble/simulated.hpp"
#include "events/bus.hpp"

namespace quavir_agent::app {

/// Receives every event of a session; the shape of an event-bus handler.
using EventConsumer = events::EventHandler;

struct SimulationResult {
  int exit_code = 0;
  /// The session's services: the state machine at the status the scenario left it.
  std::unique_ptr<AgentContainer> container;
  /// Every client of the in-memory display that the session made, in order.
  std::vector<std::shared_ptr<ble::FakeBleClient>> fake_clients;
  /// The in-memory display itself, which the clients refer to.
  std::shared_ptr<ble::InMemoryDisplay> display;
};

struct SimulationOptions {
  std::optional<std::filesystem::path> config_path;
  std::string scenario = "default";
  double delay_scale = 1.0;
  EventConsumer event_consumer;
  bool fail_on_connect = false;
  bool fail_on_write = false;
  /// The in-memory display to run against (its failure switches then count, not the two
  /// above); a new one when absent.
  std::shared_ptr<ble::InMemoryDisplay> display;
};

/// Runs one scenario offline: the scripted detector feeds the orchestrator, whose payloads go
/// through the display link to an in-memory display. No settings file is read or written.
///
/// Publishes "app.started", "simulation.started", the detection events, "simulation.completed"
/// and "app.stopping", with the link's events in between. The clean-up runs on every path once
/// the detector has started, also when the session is cancelled; a failure of the run (or its
/// cancellation) reaches the caller after it.
async::Awaitable<SimulationResult> run_simulation_session(SimulationOptions options = {});

}  // namespace quavir_agent::app
