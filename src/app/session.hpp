#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/container.hpp"
#include "async/task_scope.hpp"
#include "detection/base.hpp"
#include "events/bus.hpp"
#include "orchestration/cloud_loops.hpp"
#include "orchestration/orchestrator.hpp"

namespace quavir_agent::app {

/// One running session, the agent run's or a simulation's: the container's services, the
/// orchestrator, the detector and the background work that uses them, built up in start-up order
/// and torn down by shutdown().
///
/// Lives on the event loop's thread. Every background task of the session belongs to a scope
/// that shutdown() closes, so that nothing outlives the session.
class Session {
 public:
  /// Builds the container: the store for `settings_path`, `settings` (loaded from the store when
  /// absent), a new bus and state machine, and the display link on `platform`.
  Session(async::Executor executor, std::optional<std::filesystem::path> settings_path,
          std::optional<config::AppSettings> settings, ble::BleClient::Platform platform);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  AgentContainer& container() noexcept { return *container_; }
  /// Hands the container over once the session has shut down (the simulation's result).
  std::unique_ptr<AgentContainer> release_container();
  events::AsyncEventBus& bus() noexcept { return *container_->event_bus; }
  ble::BleClient& link() noexcept { return *container_->ble_client; }

  /// Subscribes `handler` to the events of `Record` for the session's length.
  template <class Record>
  void on(std::function<async::Pending(const Record&)> handler) {
    subscriptions_.push_back(bus().on<Record>(std::move(handler)));
  }
  /// Subscribes `handler` to every event for the session's length.
  void subscribe_all(events::EventHandler handler);

  /// Publishes "app.started" with the store's path, whether the display settings are complete,
  /// and `simulate`.
  async::Awaitable<void> announce_start(bool simulate);

  /// Builds the orchestrator on the container's bus, state machine and link, and takes the
  /// detector that will feed it.
  void build_pipeline(std::unique_ptr<detection::HardwareDetector> detector);
  orchestration::AgentOrchestrator& orchestrator() noexcept { return *orchestrator_; }

  /// Builds the cloud loops on the orchestrator, with the container's API settings and HTTP
  /// sessions from `sessions`; start_cloud() starts them (they do nothing without a token).
  void build_cloud(orchestration::SessionFactory sessions);
  void start_cloud();
  /// The cloud loops once built; null before, and once the session has shut down.
  const orchestration::CloudLoops* cloud() const noexcept { return cloud_.get(); }
  orchestration::CloudLoops* cloud() noexcept { return cloud_.get(); }
  /// Ends the running cloud loops and starts new ones with `token` (the agent was paired again).
  /// Nothing interrupts it: a cancelled caller resets its cancellation state first.
  async::Awaitable<void> relink(std::string token);
  /// The agent is unlinked: the cloud loops end, their last status no longer counts and the
  /// display is given the state without it. relink() links it again.
  async::Awaitable<void> unlink();

  /// Starts the detector with the orchestrator's callback as a background task of the session.
  void start_detection();
  /// Runs the detector with the orchestrator's callback until it returns.
  async::Awaitable<void> run_detection();

  /// Tears the session down, in this order: stop the detector; wait up to 3 s for a background
  /// detection task, then cancel it; stop the cloud loops and their battery reports; publish
  /// each of `publications` (the last of them is
  /// "app.stopping"; after a failed one the rest are skipped); stop the display link, which
  /// disconnects; end the sends still under way.
  ///
  /// Every step runs even when an earlier one failed, and none can hold the shutdown for longer
  /// than a few seconds; the first failure is rethrown at the end, the later ones are logged.
  /// Nothing interrupts it (a cancelled caller resets its cancellation state before it awaits
  /// this, as Asio requires). A cancellation is never taken for a failure.
  async::Awaitable<void> shutdown(std::vector<events::AgentEvent> publications);

 private:
  /// Waits up to 3 s for the detection task, then cancels it.
  async::Awaitable<void> _end_detection();

  async::Executor executor_;
  std::unique_ptr<AgentContainer> container_;
  std::vector<events::Subscription> subscriptions_;
  std::unique_ptr<orchestration::AgentOrchestrator> orchestrator_;
  std::unique_ptr<orchestration::CloudLoops> cloud_;
  orchestration::SessionFactory sessions_;
  std::unique_ptr<detection::HardwareDetector> detector_;
  async::Task detection_;
  log::Logger log_;
  async::TaskScope tasks_;  // the detection task; last, so that it goes first
};

}  // namespace quavir_agent::app
