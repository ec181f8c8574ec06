#include "app/simulation.hpp"

#include "detection/simulated.hpp"
#include "orchestration/orchestrator.hpp"

namespace quavir_agent::app {

async::Awaitable<SimulationResult> run_simulation_session(SimulationOptions options) {
  auto [factory, made] =
      ble::build_fake_client_factory(options.fail_on_connect, options.fail_on_write);
  auto container =
      build_container(options.config_path, build_simulated_settings(), std::move(factory));
  auto& bus = *container->event_bus;
  auto& link = *container->ble_client;

  if (options.event_consumer) {
    co_await bus.subscribe(std::string(events::WILDCARD_TOPIC), std::move(options.event_consumer));
  }
  events::Payload started{{"config_path", container->settings_store.path().string()},
                          {"ble_configured", container->settings.ble.is_configured()},
                          {"simulate", true}};
  co_await bus.emit(events::EventTopic::APP_STARTED, std::move(started));

  orchestration::AgentOrchestrator orchestrator(bus, container->state_machine, link);
  detection::SimulatedHardwareDetector detector(
      detection::build_simulation_steps(options.scenario, options.delay_scale));

  events::Payload simulation{{"scenario", options.scenario}, {"delay_scale", options.delay_scale}};
  co_await bus.emit(events::EventTopic::SIMULATION_STARTED, std::move(simulation));

  // A simulation has no scanner: the link connects straight to the in-memory display.
  co_await link.start_persistent_connection();

  std::exception_ptr failure;
  try {
    co_await detector.start(orchestrator.detection_callback());
  } catch (...) {
    failure = std::current_exception();
  }
  // The writes the run queued go out before the clean-up; each is bounded by the link's own
  // waits. Nothing of the session may outlive it, so they are waited for on every path.
  co_await orchestrator.wait_for_sends();

  std::exception_ptr cleanup_failure;
  try {
    co_await detector.stop();
    events::Payload completed{{"scenario", options.scenario}};
    co_await bus.emit(events::EventTopic::SIMULATION_COMPLETED, std::move(completed));
    co_await bus.emit(events::EventTopic::APP_STOPPING);
  } catch (...) {
    cleanup_failure = std::current_exception();
  }
  if (cleanup_failure) {
    // The rest of the clean-up is skipped, but the link's loop must not outlive the session.
    co_await link.cancel_persistent_connection();
    std::rethrow_exception(cleanup_failure);
  }
  co_await link.stop_persistent_connection();

  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return SimulationResult{0, std::move(container), *made};
}

}  // namespace quavir_agent::app
