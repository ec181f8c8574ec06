/*
 * Holds one run's moving parts together: the container owns the bus, settings and display link,
 * the orchestrator works on those, and the detector and cloud loops feed the orchestrator.
 * build_pipeline() must come before build_cloud() and before detection starts, because both
 * dereference the orchestrator. The cloud loops can be replaced or dropped mid-run by relink() and
 * unlink(). shutdown() then ends the parts one by one through a helper that limits each step's
 * time and remembers the first failure.
 */
#include "app/session.hpp"

#include "async/timing.hpp"

namespace quavir_agent::app {
namespace {

// Shorter than the 5 s step limit, so a detection task that ignores the stop leaves about 2 s of
// its step for the cancellation.
constexpr async::Seconds DETECTION_STOP_WAIT_S{3.0};
/// The longest any one shutdown step may take before it is cancelled.
constexpr async::Seconds SHUTDOWN_STEP_LIMIT_S{5.0};

// Replaces the plain timeout error so that the failure names its step, as in "stopping the
// detector did not finish within 5 s".
class StepTimedOut : public std::runtime_error {
 public:
  explicit StepTimedOut(const std::string& step)
      : std::runtime_error(step + " did not finish within " +
                           std::to_string(static_cast<int>(SHUTDOWN_STEP_LIMIT_S.count())) + " s") {
  }
};

// Runs shutdown steps one after the other, each with a time limit, and keeps the first failure.
class Steps {
 public:
  explicit Steps(log::Logger log) : log_(std::move(log)) {}

  /// Runs `step`; gives false when it failed.
  async::Awaitable<bool> run(const std::string& name, async::Awaitable<void> step) {
    std::exception_ptr failure;
    try {
      co_await async::with_timeout(std::move(step), SHUTDOWN_STEP_LIMIT_S);
    } catch (const async::TimeoutError&) {
      failure = std::make_exception_ptr(StepTimedOut(name));
    } catch (...) {
      failure = std::current_exception();
    }
    // A cancelled step counts as done, so it neither becomes the rethrown failure nor makes
    // shutdown() skip the remaining publications.
    if (!failure || async::is_cancellation(failure)) {
      co_return true;  // a step that was cancelled has nothing left to do
    }
    if (first_) {
      log_->warn("Shutdown: {} failed as well: {}", name, log::failure_message(failure));
    } else {
      first_ = failure;
    }
    co_return false;
  }

  void rethrow_first() const {
    if (first_) {
      std::rethrow_exception(first_);
    }
  }

 private:
  log::Logger log_;
  std::exception_ptr first_;
};

}  // namespace

// The executor is copied for the container and moved only into `tasks_`, the last member to be
// initialised.
Session::Session(async::Executor executor, std::optional<std::filesystem::path> settings_path,
                 std::optional<config::AppSettings> settings, ble::BleClient::Platform platform)
    : executor_(executor),
      container_(build_container(executor, std::move(settings_path), std::move(settings),
                                 std::move(platform))),
      log_(log::get_logger("app")),
      tasks_(std::move(executor)) {}

Session::~Session() = default;

// Users go before what they use: the cloud loops were built on the orchestrator, and both on the
// container's services. Afterwards `container_` is null, so container(), bus() and link() must not
// be called again.
std::unique_ptr<AgentContainer> Session::release_container() {
  subscriptions_.clear();
  cloud_.reset();
  orchestrator_.reset();
  detector_.reset();
  return std::move(container_);
}

void Session::subscribe_all(events::EventHandler handler) {
  subscriptions_.push_back(bus().subscribe_all(std::move(handler)));
}

async::Awaitable<void> Session::announce_start(bool simulate) {
  events::EventData started =
      events::AppStarted{container_->settings_store.path().string(),
                         container_->settings.ble.is_configured(), simulate};
  co_await bus().emit(std::move(started));
}

void Session::build_pipeline(std::unique_ptr<detection::HardwareDetector> detector) {
  orchestrator_ = std::make_unique<orchestration::AgentOrchestrator>(
      executor_, bus(), container_->state_machine, link());
  detector_ = std::move(detector);
}

void Session::build_cloud(orchestration::SessionFactory sessions) {
  // Kept so that relink() can build new loops from the same session source.
  sessions_ = std::move(sessions);
  cloud_ = std::make_unique<orchestration::CloudLoops>(executor_, container_->settings.api,
                                                       *orchestrator_, link(), bus(), sessions_);
}

// The old loops are stopped and closed before the token changes and build_cloud() replaces them.
// After unlink() there are none, and the new ones are simply built and started.
async::Awaitable<void> Session::relink(std::string token) {
  if (cloud_) {
    co_await cloud_->stop_api_polling();
    co_await cloud_->close();
  }
  container_->settings.api.token = std::move(token);
  build_cloud(sessions_);
  start_cloud();
}

async::Awaitable<void> Session::unlink() {
  if (cloud_) {
    co_await cloud_->stop_api_polling();
    co_await cloud_->close();
    cloud_.reset();
  }
  container_->settings.api.token.clear();
  if (orchestrator_) {
    // Forgetting comes first, so that the state pushed next no longer includes the cloud's last
    // status.
    orchestrator_->forget_live_status();
    orchestrator_->push_combined_state();
  }
}

void Session::start_cloud() {
  cloud_->start_api_polling();
}

void Session::start_detection() {
  // Captures its own copy of the logger instead of the session. Only real failures are logged; a
  // cancelled detection ends quietly.
  auto on_end = [log = log_](const async::Task::Result& result) {
    if (result.outcome == async::Task::Outcome::failed && !async::is_cancellation(result.failure)) {
      log::log_with_stack(*log, log::Level::error, "Detection failed", result.failure);
    }
  };
  detection_ =
      tasks_.spawn(detector_->start(orchestrator_->detection_callback()), std::move(on_end));
}

async::Awaitable<void> Session::run_detection() {
  co_await detector_->start(orchestrator_->detection_callback());
}

async::Awaitable<void> Session::_end_detection() {
  // The timeout is carried out of the handler in this flag because C++ does not allow co_await
  // inside a catch block.
  bool ended = false;
  try {
    co_await async::with_timeout(detection_.wait(), DETECTION_STOP_WAIT_S);
    ended = true;
  } catch (const async::TimeoutError&) {
  }
  if (!ended) {
    co_await tasks_.close();
  }
}

async::Awaitable<void> Session::shutdown(std::vector<events::AgentEvent> publications) {
  // Nothing may interrupt the shutdown: each step is bounded by its own time limit instead.
  auto ignore_cancellation = [](asio::cancellation_type) { return asio::cancellation_type::none; };
  co_await asio::this_coro::reset_cancellation_state(ignore_cancellation);
  Steps steps(log_);

  // Parts that were never built, or that unlink() dropped, are null and their steps are skipped.
  if (detector_) {
    co_await steps.run("stopping the detector", detector_->stop());
  }
  if (detection_.valid()) {
    // A detection task that has not ended 3 s after the stop is cancelled.
    co_await steps.run("ending detection", _end_detection());
  }
  if (cloud_) {
    co_await steps.run("stopping the cloud loops", cloud_->stop_api_polling());
    co_await steps.run("ending the battery reports", cloud_->close());
  }
  for (auto& event : publications) {
    // The name is taken before the event is moved into publish().
    const auto name = "publishing " + std::string(events::to_string(event.topic()));
    if (!co_await steps.run(name, bus().publish(std::move(event)))) {
      break;
    }
  }
  // The display writes end first: the link's offline text is the last thing the display takes.
  if (orchestrator_) {
    co_await steps.run("ending the display writes", orchestrator_->close());
  }
  co_await steps.run("stopping the display link", link().stop_persistent_connection());
  co_await tasks_.close();  // nothing is left by now; keeps the scope's promise
  // Restores Asio's default cancellation filter for the calling coroutine before any kept failure
  // is thrown.
  co_await asio::this_coro::reset_cancellation_state();
  steps.rethrow_first();
}

}  // namespace quavir_agent::app
