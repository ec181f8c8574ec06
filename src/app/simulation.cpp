#include "app/simulation.hpp"

#include "app/session.hpp"
#include "detection/simulated.hpp"

namespace quavir_agent::app {

async::Awaitable<SimulationResult> run_simulation_session(SimulationOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto display = options.display ? options.display
                                 : std::make_shared<ble::InMemoryDisplay>(
                                       std::string(SIMULATED_DEVICE), options.fail_on_connect,
                                       options.fail_on_write);
  Session session(executor, options.config_path, build_simulated_settings(), {display, nullptr});
  if (options.event_consumer) {
    session.subscribe_all(std::move(options.event_consumer));
  }
  co_await session.announce_start(true);
  session.build_pipeline(std::make_unique<detection::SimulatedHardwareDetector>(
      detection::build_simulation_steps(options.scenario, options.delay_scale)));
  events::EventData started = events::SimulationStarted{options.scenario, options.delay_scale};
  co_await session.bus().emit(std::move(started));

  // The in-memory display is always in range: the link connects to it and the run's writes reach
  // it.
  session.link().start_persistent_connection();
  std::exception_ptr failure;
  try {
    co_await session.run_detection();
    // The writes the run queued go out before the clean-up; each is bounded by the link's waits.
    co_await session.orchestrator().wait_for_sends();
  } catch (...) {
    failure = std::current_exception();  // a failure of the run, or its cancellation
  }
  std::vector<events::AgentEvent> publications;
  publications.push_back({events::SimulationCompleted{options.scenario}});
  publications.push_back({events::AppStopping{}});
  std::exception_ptr cleanup_failure;
  co_await asio::this_coro::reset_cancellation_state();  // a cancelled session cleans up too
  try {
    co_await session.shutdown(std::move(publications));
  } catch (...) {
    cleanup_failure = std::current_exception();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (cleanup_failure) {
    std::rethrow_exception(cleanup_failure);
  }
  co_return SimulationResult{0, session.release_container(), display->clients(), display};
}

}  // namespace quavir_agent::app
