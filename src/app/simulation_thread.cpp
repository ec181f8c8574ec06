/*
 * Runs one offline simulation session as a task on a private event loop that has its own thread.
 * Events and the one report of the end reach the caller's functions on that thread, and stopping
 * the run goes through the loop too.
 */
#include "app/simulation_thread.hpp"

#include "app/simulation.hpp"
#include "log/logging.hpp"

namespace quavir_agent::app {
namespace {

async::Awaitable<void> session(SimulationOptions options) {
  co_await run_simulation_session(std::move(options));
}

}  // namespace

SimulationThread::SimulationThread(std::string scenario, double delay_scale, OnEvent on_event,
                                   OnEnd on_end) {
  SimulationOptions options;
  options.scenario = std::move(scenario);
  options.delay_scale = delay_scale;
  options.event_consumer =
      [on_event = std::move(on_event)](const events::AgentEvent& event) -> async::Pending {
    on_event(event);
    return std::nullopt;
  };
  auto ended = [on_end = std::move(on_end)](const async::Task::Result& result) {
    switch (result.outcome) {
      case async::Task::Outcome::finished:
        on_end(std::nullopt);
        break;
      case async::Task::Outcome::failed:
        on_end(log::failure_message(result.failure));
        break;
      case async::Task::Outcome::cancelled:
        on_end(std::string("the run was stopped"));
        break;
    }
  };
  // Started before the thread runs the loop: the task's first step waits for it.
  task_ = async::Task::start(loop_.get_executor(), session(std::move(options)), std::move(ended));
  // The loop returns once it has no work left, so `running_` stays true until the session has
  // cleaned up.
  thread_ = std::thread([this] {
    loop_.run();
    running_ = false;
  });
}

SimulationThread::~SimulationThread() {
  cancel();
}

void SimulationThread::cancel() {
  // A second call, such as the destructor's after cancel(), finds the thread already joined.
  if (!thread_.joinable()) {
    return;
  }
  // Posted so that the task is cancelled on the loop's thread.
  asio::post(loop_, [this] { task_.cancel(); });
  thread_.join();
}

}  // namespace quavir_agent::app
