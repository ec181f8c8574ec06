#include "app/agent.hpp"

#include <csignal>
#include <mutex>

#include <boost/json.hpp>

#include "app/attention.hpp"
#include "app/container.hpp"
#include "app/desk_signals.hpp"
#include "app/onboarding.hpp"
#include "app/session.hpp"
#include "app/simulation.hpp"
#include "app/status.hpp"
#include "async/event.hpp"
#include "async/task.hpp"
#include "async/timing.hpp"
#include "async/worker.hpp"
#include "log/logging.hpp"
#include "orchestration/orchestrator.hpp"
#include "platform/control_socket.hpp"

#ifndef QUAVIR_VERSION
#define QUAVIR_VERSION "0.0.0"
#endif

namespace quavir_agent::app {
namespace {

std::string event_line(const events::AgentEvent& event) {
  return fmt::format("event={} payload={}", events::to_string(event.topic()),
                     events::format_payload(event.payload()));
}

// The stop request of one run: safe from any thread, and harmless once the run has ended (the
// tray may still call it then).
class StopRequest : public std::enable_shared_from_this<StopRequest> {
 public:
  StopRequest(async::Executor loop, async::Event& flag) : loop_(std::move(loop)), flag_(&flag) {}

  void request() {
    std::lock_guard lock(mutex_);
    if (flag_) {
      async::post_to(loop_, [self = shared_from_this()] { self->set_flag(); });
    }
  }
  /// Called on the loop before the flag goes: later requests do nothing.
  void close() {
    std::lock_guard lock(mutex_);
    flag_ = nullptr;
  }

 private:
  void set_flag() {
    std::lock_guard lock(mutex_);
    if (flag_) {
      flag_->set();
    }
  }

  std::mutex mutex_;
  async::Executor loop_;
  async::Event* flag_;
};

struct StopHandling {
  explicit StopHandling(const async::Executor& loop)
      : request(std::make_shared<StopRequest>(loop, flag)), signals(loop) {}
  ~StopHandling() { request->close(); }

  std::function<void()> request_function() const {
    return [request = request] { request->request(); };
  }

  async::Event flag;
  std::shared_ptr<StopRequest> request;
  asio::signal_set signals;
};

void install_signal_handlers(StopHandling& stop, const std::function<void()>& request_stop) {
  boost::system::error_code ignored;
  stop.signals.add(SIGINT, ignored);
  stop.signals.add(SIGTERM, ignored);
#ifdef SIGHUP
  // The terminal went away (or the session ended): a stop like any other, with the shutdown.
  stop.signals.add(SIGHUP, ignored);
#endif
#ifdef SIGBREAK
  stop.signals.add(SIGBREAK, ignored);
#endif
  stop.signals.async_wait([request_stop](const boost::system::error_code& ec, int) {
    if (!ec) {
      request_stop();
    }
  });
}

// What a simulation did, told in two lines at INFO; its events are at DEBUG.
struct SimulationTally {
  int detections = 0;
  std::vector<std::string> statuses{"free"};
  int writes = 0;
  std::optional<std::string> last_text;

  void count(const events::AgentEvent& event) {
    if (event.get<events::DetectionUpdated>()) {
      ++detections;
    } else if (const auto* change = event.get<events::OccupancyChanged>()) {
      statuses.emplace_back(to_string(change->current_status));
    } else if (const auto* sent = event.get<events::BlePayloadSent>()) {
      ++writes;
      last_text = sent_text(sent->payload);
    }
  }

  void tell(const log::Logger& log, const std::string& scenario) const {
    std::string path;
    for (const auto& status : statuses) {
      path += (path.empty() ? "" : " \u2192 ") + status;
    }
    const auto changes = statuses.size() - 1;
    log->info(
        "Simulated the {} scenario: {} detection update{}, {} occupancy change{}{}, {} text{} "
        "written to the in-memory display",
        scenario, detections, detections == 1 ? "" : "s", changes, changes == 1 ? "" : "s",
        changes == 0 ? "" : " (" + path + ")", writes, writes == 1 ? "" : "s");
    if (last_text) {
      log->info("The display ended on \u201c{}\u201d; --verbose lists every event", *last_text);
    } else {
      log->info("Nothing was written to the display; --verbose lists every event");
    }
  }
};

async::Awaitable<int> run_simulation(const RunOptions& options) {
  auto log = log::get_logger("app");
  auto tally = std::make_shared<SimulationTally>();
  SimulationOptions session;
  session.config_path = options.config_path;
  session.scenario = options.scenario;
  session.delay_scale = options.delay_scale;
  session.event_consumer = [log, tally](const events::AgentEvent& event) -> async::Pending {
    tally->count(event);
    if (log->should_log(spdlog::level::debug)) {
      log->debug("{}", event_line(event));
    }
    return std::nullopt;
  };
  auto result = co_await run_simulation_session(std::move(session));
  tally->tell(log, options.scenario);
  co_return result.exit_code;
}

// The display settings from the dashboard (for this run only), else those of the one display a
// scan finds (saved for the next start); `settings` keeps what it has when neither gives any.
async::Awaitable<void> find_display_settings(config::AppSettings& settings,
                                             const config::SettingsStore& store,
                                             orchestration::SessionFactory sessions,
                                             desktop::Tray* tray, Attention& attention,
                                             const AgentEnvironment& environment) {
  auto log = log::get_logger("app");
  if (auto remote = co_await fetch_remote_ble_config(settings.api, std::move(sessions))) {
    log->info("BLE config loaded from portal: {}", remote->device_address);
    settings.ble = std::move(*remote);
    co_return;
  }
  auto found = co_await auto_discover_ble(environment.ble_platform.central.get(), tray,
                                          environment.dashboard_url, &attention);
  if (!found) {
    co_return;
  }
  settings.ble = std::move(*found);
  try {
    store.save(settings);
  } catch (const std::exception& e) {
    // The display is used all the same; the next start scans again.
    log->warn("Could not save the display settings to {}: {}", store.path().string(), e.what());
  }
}

}  // namespace

std::string_view platform_name() noexcept {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::unique_ptr<detection::HardwareDetector> platform_detector(
    const config::RuntimeSettings& /*runtime*/) {
  // The composition root gives Linux, macOS and Windows their own; other systems have none.
  throw std::runtime_error("No hardware detector available for platform: " +
                           std::string(platform_name()));
}

bool logged_at_info(events::EventTopic topic) {
  using enum events::EventTopic;
  switch (topic) {
    case APP_STARTED:
    case BLE_CONNECTED:
    case BLE_DISCONNECTED:
    case BLE_ERROR:
    case BLE_PAYLOAD_SENT:
    case OCCUPANCY_CHANGED:
      return true;
    default:
      return false;
  }
}

namespace {

// One run of the agent, stage by stage: start-up, pairing, finding the display, the running
// session and its shutdown. `status` follows the stages. Every coroutine the stages start lives
// in the frame of run() and ends before it.
class AgentRun {
 public:
  AgentRun(RunOptions options, desktop::Tray* tray, AgentEnvironment environment,
           AgentStatus& status, async::Executor loop)
      : options_(std::move(options)),
        tray_(tray),
        environment_(std::move(environment)),
        status_(status),
        loop_(std::move(loop)),
        log_(log::get_logger("app")),
        stop_(loop_),
        store_(options_.config_path) {}

  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  async::Awaitable<int> run() {
    take_stop_requests();
    if (!co_await async::unless_set(environment_.ensure_autostart(), stop_.flag)) {
      co_return stopped_early();
    }
    auto settings = store_.load();
    Attention attention(environment_.notifier ? environment_.notifier(loop_) : nullptr);
    attention_ = &attention;
    status_.follow_attention(&attention);
    struct ForgetAttention {
      AgentRun& run;
      ~ForgetAttention() {
        run.status_.follow_attention(nullptr);
        run.attention_ = nullptr;
      }
    } forget_attention{*this};

    if (!settings.api.is_configured()) {
      if (auto ended = co_await pair_first(settings)) {
        co_return *ended;
      }
    }
    status_.set_paired(true);
    if (!settings.ble.is_configured()) {
      status_.set_stage("looking for the display");
      if (!co_await async::unless_set(
              find_display_settings(settings, store_, sessions(), tray_, attention, environment_),
              stop_.flag)) {
        co_return stopped_early();
      }
    }
    co_return co_await run_session(std::move(settings));
  }

 private:
  orchestration::SessionFactory sessions() const {
    return [loop = loop_, make = environment_.cloud_session](cloud::Headers headers) {
      return make(loop, std::move(headers));
    };
  }

  // Stop requests are taken from the first stage on: a stop while pairing or looking for the
  // display ends the run there, as cleanly as later.
  void take_stop_requests() {
    const auto request_stop = stop_.request_function();
    if (tray_) {
      tray_->register_quit(request_stop);
    }
    install_signal_handlers(stop_, request_stop);
  }

  int stopped_early() const {
    log_->info("Stop requested before the agent had started; stopping");
    return EXIT_OK;
  }

  // One pairing attempt at the settings' own service (the built-in one unless the file names
  // another: the token belongs to the service that gave it, and goes nowhere else), with its
  // code and link offered where the person sees them. `again`: inside the running agent, which
  // offers "Pair again…" once the code has expired.
  async::Awaitable<std::optional<std::string>> pair(config::ApiSettings api, bool again) {
    PairingPrompt prompt;
    // Without a terminal (started by the desktop) or with a tray, the code and link are also
    // notified: standard output may reach nobody.
    if (tray_ || !environment_.console_is_terminal) {
      prompt.attention = attention_;
    }
    if (environment_.open_browser) {
      prompt.open_page = [loop = loop_, open = environment_.open_browser](const std::string& link) {
        async::post_to(loop, [open, link] { open(link); });
      };
    }
    PairingCountdown countdown(*environment_.console, environment_.console_is_terminal, tray_,
                               std::move(prompt));
    PairingPorts ports;
    ports.sessions = sessions();
    ports.open_browser = environment_.open_browser;
    ports.out = environment_.console;
    ports.dashboard_url = environment_.dashboard_url;
    ports.progress = &countdown;
    if (again) {
      ports.when_expired =
          "Choose \u201c" + std::string(ACTION_PAIR_AGAIN) + "\u201d for a new code.";
    }
    co_return co_await pair_with_portal(std::move(api), store_, std::move(ports));
  }

  // The first pairing, before anything else runs: the exit status when the run ends here.
  async::Awaitable<std::optional<int>> pair_first(config::AppSettings& settings) {
    status_.set_stage("pairing");
    if (tray_) {
      tray_->set_status(std::string(STATUS_PAIRING), desktop::TrayWord::offline);
    }
    std::optional<std::string> token;
    auto pairing = [&]() -> async::Awaitable<void> { token = co_await pair(settings.api, false); };
    if (!co_await async::unless_set(pairing(), stop_.flag)) {
      co_return stopped_early();
    }
    if (!token) {
      co_return EXIT_PAIRING_FAILED;
    }
    // What pairing saved, or, when the file could not be written, this run's token all the same.
    settings = store_.load();
    settings.api.token = std::move(*token);
    co_return std::nullopt;
  }

  // The running agent, from its session's start to its shutdown.
  async::Awaitable<int> run_session(config::AppSettings settings) {
    // "Pair again…" (the tray's menu, the notification's button): one pairing at a time, inside
    // the running agent, which then goes on with the new token.
    async::TaskScope pairings(loop_);
    auto pair_again = std::make_shared<std::function<void()>>();
    auto ask_pair_again = [loop = loop_, weak = std::weak_ptr(pair_again)] {
      async::post_to(loop, [weak] {
        if (auto work = weak.lock(); work && *work) {
          (*work)();
        }
      });
    };
    DeskSignals desk(loop_, tray_, *attention_, ask_pair_again);
    Session session(loop_, options_.config_path, std::move(settings), environment_.ble_platform);
    status_.follow(session);
    // On every path out, before the session goes: a status asked meanwhile no longer reads it.
    struct Forget {
      AgentStatus& status;
      ~Forget() { status.forget_session(); }
    } forget{status_};

    co_await start_session(session, desk);
    async::Task pairing_again;
    *pair_again = [&] {
      if (pairing_again.valid() && !pairing_again.done()) {
        return;  // one at a time
      }
      pairing_again = pairings.spawn(
          pair_again_in(session, desk), [log = log_](const async::Task::Result& result) {
            if (result.outcome == async::Task::Outcome::failed &&
                !async::is_cancellation(result.failure)) {
              log::log_with_stack(*log, log::Level::error, "Pairing again failed", result.failure);
            }
          });
    };

    co_await wait_for_stop();
    status_.set_stage("stopping");
    status_.forget_session();
    *pair_again = nullptr;
    co_await desk.close();
    co_await pairings.close();
    status_.set_stage("stopping");  // a pairing that was cancelled may have said "running"
    std::vector<events::AgentEvent> publications;
    publications.push_back({events::AppStopping{}});
    co_await session.shutdown(std::move(publications));
    co_return 0;
  }

  // Logs the events, builds the pipeline and starts the link, the cloud and detection.
  async::Awaitable<void> start_session(Session& session, DeskSignals& desk) {
    auto& container = session.container();
    auto log_event = [log = log_](const events::AgentEvent& event) -> async::Pending {
      const auto level = logged_at_info(event.topic()) ? spdlog::level::info : spdlog::level::debug;
      if (log->should_log(level)) {
        log->log(level, "{}", event_line(event));
      }
      return std::nullopt;
    };
    session.subscribe_all(std::move(log_event));
    desk.follow_link(session, container.settings.ble.is_configured()
                                  ? container.settings.ble.device_address
                                  : std::string());
    co_await session.announce_start(false);
    session.build_pipeline(environment_.build_detector(container.settings.runtime));
    desk.follow_states(session.orchestrator());

    if (container.settings.runtime.auto_connect_on_start &&
        container.settings.ble.is_configured()) {
      co_await session.link().connect();
    }
    session.link().start_persistent_connection();
    session.build_cloud(sessions());  // pairing again uses them too
    watch_token(session, desk);
    session.start_cloud();

    session.start_detection();
    status_.set_stage("running");
    desk.start();
  }

  static void watch_token(Session& session, DeskSignals& desk) {
    if (auto* cloud = session.cloud()) {
      cloud->on_token_rejected([&desk](bool rejected) { desk.token_rejected(rejected); });
    }
  }

  // A pairing inside the running agent, which then goes on with the new token.
  async::Awaitable<void> pair_again_in(Session& session, DeskSignals& desk) {
    desk.pairing(true);
    status_.set_stage("pairing");
    std::optional<std::string> token;
    std::exception_ptr failure;
    try {
      token = co_await pair(session.container().settings.api, true);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();
    status_.set_stage("running");
    if (token) {
      co_await session.relink(std::move(*token));
      watch_token(session, desk);
      desk.token_rejected(false);
      log_->info("Linked again: the cloud status reaches the display again");
    }
    desk.pairing(false);
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

  async::Awaitable<void> wait_for_stop() {
    try {
      co_await stop_.flag.wait();
    } catch (...) {
      // An interruption of the wait counts as a stop request; the shutdown runs all the same.
    }
    co_await asio::this_coro::reset_cancellation_state();  // a cancelled wait must not end here
    boost::system::error_code ignored;
    stop_.signals.cancel(ignored);
  }

  RunOptions options_;
  desktop::Tray* tray_;
  AgentEnvironment environment_;
  AgentStatus& status_;
  async::Executor loop_;
  log::Logger log_;
  StopHandling stop_;
  const config::SettingsStore store_;
  Attention* attention_ = nullptr;  // while run() has one
};

async::Awaitable<int> run_agent(RunOptions options, desktop::Tray* tray,
                                AgentEnvironment environment, AgentStatus& status) {
  AgentRun run(std::move(options), tray, std::move(environment), status,
               co_await asio::this_coro::executor);
  co_return co_await run.run();
}

}  // namespace

async::Awaitable<int> run(RunOptions options, desktop::Tray* tray, AgentEnvironment environment) {
  if (options.simulate) {
    co_return co_await run_simulation(options);
  }
  const auto loop = co_await asio::this_coro::executor;
  std::error_code ignored;
  const auto settings_file = config::SettingsStore(options.config_path).path();
  const auto absolute = std::filesystem::absolute(settings_file, ignored);
  AgentStatus status(QUAVIR_VERSION, (absolute.empty() ? settings_file : absolute).string(),
                     tray ? std::string("shown") : options.no_tray_reason);
  status.follow_tray(tray);
  std::optional<platform::ControlServer> control;
  if (options.control_socket) {
    auto answer = [&status] { return boost::json::serialize(status.document()); };
    control.emplace(loop, *options.control_socket, std::move(answer));
    try {
      control->start();
    } catch (const std::exception& e) {
      log::get_logger("app")->warn("{}; --status cannot reach this agent", e.what());
      control.reset();
    }
  }
  std::optional<int> code;
  std::exception_ptr failure;
  try {
    code = co_await run_agent(std::move(options), tray, std::move(environment), status);
  } catch (...) {
    failure = std::current_exception();
  }
  if (control) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await control->stop();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return *code;
}

}  // namespace quavir_agent::app
