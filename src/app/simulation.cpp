#include "app/simulation.hpp"

#include <algorithm>

#include "app/session.hpp"
#include "async/timing.hpp"
#include "detection/simulated.hpp"
#include "log/logging.hpp"

namespace quavir_agent::app {

namespace {

// The scenario with a status set by hand, one step after the other (the display takes each text
// before the next step, whatever the delays' scale): the hardware's steps of its script, busy
// with the person's text 0.2 s after the first, ended 0.2 s after the microphone came.
async::Awaitable<void> run_by_hand(orchestration::AgentOrchestrator& orchestrator,
                                   double delay_scale) {
  const auto log = log::get_logger("app");
  const auto steps = detection::build_simulation_steps("manual", delay_scale);
  const auto moment = async::Seconds(0.2 * std::max(0.0, delay_scale));
  auto step = [&](std::size_t index, async::Seconds already) -> async::Awaitable<void> {
    co_await async::sleep(steps[index].delay - already);
    co_await orchestrator.handle_snapshot(steps[index].snapshot);
    co_await orchestrator.wait_for_sends();
  };
  co_await step(0, async::Seconds::zero());
  co_await async::sleep(moment);
  log->info("Status set by hand: busy \u00b7 Focus time");
  orchestrator.set_manual(domain::ManualStatus{domain::StatusWord::busy, "Focus time", {}});
  co_await orchestrator.wait_for_sends();
  co_await step(1, moment);
  co_await async::sleep(moment);
  log->info("The status set by hand has ended: back to automatic");
  orchestrator.set_manual(std::nullopt);
  co_await orchestrator.wait_for_sends();
  co_await step(2, moment);
}

}  // namespace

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
  // The scenario with a status set by hand runs its own steps (run_by_hand).
  const bool by_hand = options.scenario == "manual";
  session.build_pipeline(std::make_unique<detection::SimulatedHardwareDetector>(
      by_hand ? std::vector<detection::SimulationStep>()
              : detection::build_simulation_steps(options.scenario, options.delay_scale)));
  events::EventData started = events::SimulationStarted{options.scenario, options.delay_scale};
  co_await session.bus().emit(std::move(started));

  // The in-memory display is always in range: the link connects to it and the run's writes reach
  // it.
  session.link().start_persistent_connection();
  std::exception_ptr failure;
  try {
    co_await session.run_detection();
    if (by_hand) {
      co_await run_by_hand(session.orchestrator(), options.delay_scale);
    }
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
