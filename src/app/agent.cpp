#include "app/agent.hpp"

#include <csignal>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "app/attention.hpp"
#include "app/container.hpp"
#include "app/desk_signals.hpp"
#include "app/event_log.hpp"
#include "app/manual_status.hpp"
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
#include "platform/watches.hpp"

#ifndef QUAVIR_VERSION
#define QUAVIR_VERSION "0.0.0"
#endif

namespace quavir_agent::app {
namespace {

// How long the agent lets a removal of its folder end before it makes the folder again.
constexpr async::Seconds FOLDER_SETTLE_S{0.2};

// The notices about the status set by hand: its end, and what the tray could not ask.
constexpr std::string_view MANUAL_ENDED_NOTICE = "manual-status-ended";
constexpr std::string_view MANUAL_TEXT_NOTICE = "manual-status";

// The stop request of one run: safe from any thread, and harmless once the run has ended (the
// tray may still call it then).
class StopRequest : public std::enable_shared_from_this<StopRequest> {
 public:
  StopRequest(async::Executor loop, async::Event& flag) : loop_(std::move(loop)), flag_(&flag) {}

  /// `why`: what asked, for the last line of the log; the first request's is kept.
  void request(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (why_.empty()) {
      why_ = why;
    }
    if (flag_) {
      async::post_to(loop_, [self = shared_from_this()] { self->set_flag(); });
    }
  }
  std::string why() {
    std::lock_guard lock(mutex_);
    return why_;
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
  std::string why_;  // guarded by mutex_
};

struct StopHandling {
  explicit StopHandling(const async::Executor& loop)
      : request(std::make_shared<StopRequest>(loop, flag)), signals(loop) {}
  ~StopHandling() { request->close(); }

  std::function<void()> request_function(std::string why) const {
    return [request = request, why = std::move(why)] { request->request(why); };
  }

  async::Event flag;
  std::shared_ptr<StopRequest> request;
  asio::signal_set signals;
};

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
      return "SIGHUP";
#endif
#ifdef SIGBREAK
    case SIGBREAK:
      return "SIGBREAK";
#endif
    default:
      return "a signal";
  }
}

void install_signal_handlers(StopHandling& stop) {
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
  stop.signals.async_wait(
      [request = stop.request](const boost::system::error_code& ec, int number) {
        if (!ec) {
          request->request("a stop was asked for (" + std::string(signal_name(number)) + ")");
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
    remote->offline_payload = settings.ble.offline_payload;  // the dashboard has none
    settings.ble = std::move(*remote);
    co_return;
  }
  auto found = co_await auto_discover_ble(environment.ble_platform.central.get(), tray,
                                          environment.dashboard_url, &attention);
  if (!found) {
    co_return;
  }
  found->offline_payload = settings.ble.offline_payload;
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

// Shows a pairing's wait as `shown` does, and tells `status` its code, page and deadline.
class StatusOfPairing final : public PairingProgress {
 public:
  StatusOfPairing(PairingProgress& shown, AgentStatus& status) : shown_(shown), status_(status) {}
  ~StatusOfPairing() override { status_.set_pairing(std::nullopt); }
  StatusOfPairing(const StatusOfPairing&) = delete;
  StatusOfPairing& operator=(const StatusOfPairing&) = delete;

  void started(const std::string& code, const std::string& link) override {
    status_.set_pairing(
        AgentStatus::Pairing{code, link, async::monotonic() + async::to_duration(PAIR_TTL)});
    shown_.started(code, link);
  }
  void waiting(int seconds_left) override { shown_.waiting(seconds_left); }
  void ended() override {
    status_.set_pairing(std::nullopt);
    shown_.ended();
  }

 private:
  PairingProgress& shown_;
  AgentStatus& status_;
};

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

  /// The status set by hand, which the running session shows and the tray sets.
  void keep_manual(ManualStatusKeeper* manual) noexcept { manual_ = manual; }
  /// Asks the run to stop, saying why, and to leave the display as it is: another agent has it
  /// now (the loop's thread).
  std::function<void(std::string)> hand_over_request() {
    return [this](const std::string& why) {
      handed_over_ = true;
      stop_.request->request(why);
    };
  }

  async::Awaitable<int> run() {
    take_stop_requests();
    if (!co_await async::unless_set(environment_.ensure_autostart(), stop_.flag)) {
      co_return stopped_early();
    }
    auto settings = store_.load();
    say_inert_settings(settings);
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

  static async::Awaitable<void> open_page(
      std::function<async::Awaitable<platform::BrowserOpening>(std::string url)> open,
      std::string link) {
    auto opening = co_await open(std::move(link));  // a failure is logged, with the link
    if (opening.later) {
      co_await std::move(*opening.later);
    }
  }

  async::Awaitable<void> close_openings() {
    taking_openings_.reset();
    co_await openings_.close();
  }

  // Settings that this system does not act on are said once, at the start, rather than silently
  // kept.
  void say_inert_settings(const config::AppSettings& settings) const {
    if (settings.telemetry.enabled) {
      log_->warn(
          "telemetry.enabled is set in {}, but this agent sends no telemetry: the setting "
          "does nothing",
          store_.path().string());
    }
    // The display is given "BUSY", "FREE" or the account's own text, whatever these say.
    const config::BleSettings defaults;
    for (const auto& [name, value, usual] :
         {std::tuple{"ble.busy_payload", &settings.ble.busy_payload, &defaults.busy_payload},
          std::tuple{"ble.free_payload", &settings.ble.free_payload, &defaults.free_payload}}) {
      if (*value != *usual) {
        log_->warn(
            "{} is set in {}, but does nothing: the display is given \"BUSY\", \"FREE\" or "
            "the text of your QUAVIR account",
            name, store_.path().string());
      }
    }
    if (platform_name() == "linux" &&
        settings.runtime.poll_interval != config::RuntimeSettings().poll_interval) {
      log_->warn(
          "runtime.poll_interval_seconds is set in {}, but does nothing on Linux: the "
          "camera and microphone are followed as they change, not polled",
          store_.path().string());
    }
  }

  // The last line of the run's log: that it stopped, and why.
  void say_stopped(const std::optional<int>& code, const std::exception_ptr& failure) const {
    std::string why = stop_.request->why();
    if (failure) {
      why = "it failed (" + log::failure_message(failure) + ")";
    } else if (why.empty() && code == EXIT_PAIRING_FAILED) {
      why = "it could not be linked to an account";
    } else if (why.empty()) {
      why = "its run ended";
    }
    log_->info("The QUAVIR agent has stopped: {}", why);
  }

 private:
  orchestration::SessionFactory sessions() const {
    return [loop = loop_, make = environment_.cloud_session](cloud::Headers headers) {
      return make(loop, std::move(headers));
    };
  }

  // Opens a page in the browser, from the tray's or the notification service's thread, maybe
  // after the run has ended (then nothing is opened).
  std::function<void(const std::string&)> page_opener() {
    return [this, loop = loop_, weak = std::weak_ptr(taking_openings_)](const std::string& link) {
      async::post_to(loop, [this, weak, link] {
        if (weak.lock() && environment_.open_browser) {
          openings_.spawn(open_page(environment_.open_browser, link));
        }
      });
    };
  }

  // Stop requests are taken from the first stage on: a stop while pairing or looking for the
  // display ends the run there, as cleanly as later.
  void take_stop_requests() {
    if (tray_) {
      tray_->register_quit(stop_.request_function("Quit was chosen in the tray"));
      tray_->register_open_page(page_opener());
    }
    install_signal_handlers(stop_);
  }

  int stopped_early() const {
    log_->info("Stop requested before the agent had started; stopping");
    return EXIT_OK;
  }

  // Started by the desktop, or with a tray, standard output may reach nobody: the code and link
  // are also notified, and a first pairing that fails leaves the agent up, not linked, offering
  // a new code. On a terminal without a tray the person reads the outcome there, and a failed
  // first pairing ends the run.
  bool unattended() const { return tray_ != nullptr || !environment_.console_is_terminal; }

  // One pairing attempt at the settings' own service (the built-in one unless the file names
  // another: the token belongs to the service that gave it, and goes nowhere else), with its
  // code and link offered where the person sees them. `offers_again`: an expired code is
  // followed by "Pair again…" in this run. `why_not` receives why a failed attempt failed.
  async::Awaitable<std::optional<std::string>> pair(config::ApiSettings api, bool offers_again,
                                                    std::string* why_not = nullptr) {
    PairingPrompt prompt;
    if (unattended()) {
      prompt.attention = attention_;
    }
    if (environment_.open_browser) {
      prompt.open_page = page_opener();
    }
    PairingCountdown countdown(*environment_.console, environment_.console_is_terminal, tray_,
                               std::move(prompt));
    StatusOfPairing progress(countdown, status_);
    PairingPorts ports;
    ports.sessions = sessions();
    ports.open_browser = environment_.open_browser;
    ports.out = environment_.console;
    ports.dashboard_url = environment_.dashboard_url;
    ports.progress = &progress;
    if (offers_again) {
      ports.when_expired =
          "Choose \u201c" + std::string(ACTION_PAIR_AGAIN) + "\u201d for a new code.";
    }
    if (why_not) {
      ports.failed = [why_not](const std::string& why) { *why_not = why; };
    }
    co_return co_await pair_with_portal(std::move(api), store_, std::move(ports));
  }

  // The first pairing, before anything else runs: the exit status when the run ends here.
  async::Awaitable<std::optional<int>> pair_first(config::AppSettings& settings) {
    // Not linked, the agent waits for a request from the tray or a notification: with neither
    // there would be nothing to ask with, and it ends as on a terminal.
    const bool stays_up = unattended() && (tray_ || attention_->notifies());
    std::optional<std::string> token;
    for (;;) {
      status_.set_stage("pairing");
      if (tray_) {
        tray_->set_status(std::string(STATUS_PAIRING), desktop::TrayWord::offline);
      }
      std::string why_not;
      auto pairing = [&]() -> async::Awaitable<void> {
        token = co_await pair(settings.api, stays_up, &why_not);
      };
      if (!co_await async::unless_set(pairing(), stop_.flag)) {
        co_return stopped_early();
      }
      if (token) {
        break;
      }
      if (!stays_up) {
        if (unattended()) {
          log_->warn("The agent is not linked to an account. {}{}Start it again for a new code.",
                     why_not, why_not.empty() ? "" : " ");
        }
        co_return EXIT_PAIRING_FAILED;
      }
      if (!co_await wait_for_pair_request(why_not)) {
        co_return stopped_early();
      }
    }
    // What pairing saved, or, when the file could not be written, this run's token all the same.
    settings = store_.load();
    settings.api.token = std::move(*token);
    co_return std::nullopt;
  }

  // Not linked after a failed first pairing: says so in the tray, a notification that stays and
  // the log, and waits for "Pair again…" (true) or a stop request (false).
  async::Awaitable<bool> wait_for_pair_request(const std::string& why_not) {
    status_.set_stage("not linked");
    log_->warn(
        "The agent is not linked to an account. {}{}Choose \u201c{}\u201d in the {} for a new "
        "code.",
        why_not, why_not.empty() ? "" : " ", ACTION_PAIR_AGAIN,
        tray_ ? "tray or the notification" : "notification");
    auto requested = std::make_shared<async::Event>();
    // The tray and the notification service call it from their own threads, maybe after this
    // wait has ended.
    auto request = [loop = loop_, weak = std::weak_ptr(requested)] {
      async::post_to(loop, [weak] {
        if (auto event = weak.lock()) {
          event->set();
        }
      });
    };
    if (tray_) {
      tray_->set_status(std::string(STATUS_NOT_LINKED), desktop::TrayWord::offline);
      tray_->set_action(std::string(ACTION_PAIR_AGAIN), request);
    }
    attention_->raise(Condition::not_linked, "QUAVIR is not linked to your account",
                      (why_not.empty() ? std::string() : why_not + " ") +
                          "Choose \u201cPair again\u201d for a new code" +
                          (tray_ ? " (also in the QUAVIR tray menu)." : "."),
                      platform::NotificationAction{"Pair again", request});
    bool again = false;
    auto wait = [&]() -> async::Awaitable<void> {
      co_await requested->wait();
      again = true;
    };
    co_await async::unless_set(wait(), stop_.flag);
    if (tray_) {
      tray_->set_action({}, {});
    }
    attention_->clear(Condition::not_linked);
    co_return again;
  }

  // What the tray and the notification service call, from their own threads and maybe after the
  // run has let `work` go: `work` runs on the loop, while it is there and set.
  std::function<void()> on_loop(const std::shared_ptr<std::function<void()>>& work) const {
    return [loop = loop_, weak = std::weak_ptr(work)] {
      async::post_to(loop, [weak] {
        if (auto live = weak.lock(); live && *live) {
          (*live)();
        }
      });
    };
  }

  // The running agent, from its session's start to its shutdown.
  async::Awaitable<int> run_session(config::AppSettings settings) {
    // "Pair again…" (the tray's menu, the notification's button): one pairing at a time, inside
    // the running agent, which then goes on with the new token.
    async::TaskScope pairings(loop_);
    auto pair_again = std::make_shared<std::function<void()>>();
    DeskSignals desk(loop_, tray_, *attention_, on_loop(pair_again));
    Session session(loop_, options_.config_path, std::move(settings), environment_.ble_platform);
    status_.follow(session);
    // On every path out, before the session goes: a status asked meanwhile no longer reads it.
    struct Forget {
      AgentStatus& status;
      ~Forget() { status.forget_session(); }
    } forget{status_};

    co_await start_session(session, desk);
    // The status set by hand: shown by the display and the tray, chosen in the tray too.
    auto choose = std::make_shared<std::function<void(const std::string&, const std::string&)>>();
    // On every path out, before the session goes: a change no longer reaches it.
    struct ForgetSession {
      ManualStatusKeeper* keeper;
      ~ForgetSession() {
        if (keeper) {
          keeper->on_change({});
        }
      }
    } forget_session{manual_};
    if (manual_) {
      manual_->on_change(
          [this, &session, &desk](const std::optional<domain::ManualStatus>& manual, bool ended) {
            session.orchestrator().set_manual(manual);
            desk.manual(manual, environment_.wall_now());
            offer_status_menu(choose_from_tray_);
            if (ended) {
              attention_->tell(std::string(MANUAL_ENDED_NOTICE), "Your status is automatic again",
                               "The status you set has ended: the display shows again what the "
                               "camera, the microphone and your QUAVIR account say.");
            } else {
              attention_->withdraw_notice(std::string(MANUAL_ENDED_NOTICE));
            }
          });
      desk.manual(manual_->current(), environment_.wall_now());
      *choose = [this](const std::string& key, const std::string& text) {
        choose_manual(key, text);
      };
      choose_from_tray_ = [loop = loop_, weak = std::weak_ptr(choose)](std::string key,
                                                                       std::string text) {
        async::post_to(loop, [weak, key = std::move(key), text = std::move(text)] {
          if (auto live = weak.lock(); live && *live) {
            (*live)(key, text);
          }
        });
      };
      offer_status_menu(choose_from_tray_);
    }
    // "Unlink this computer…" (the tray's menu, after its confirmation): in the same scope as
    // pairing, one of them at a time.
    auto unlink = std::make_shared<std::function<void()>>();
    if (tray_) {
      offer_unlink_ = on_loop(unlink);
      tray_->register_unlink(offer_unlink_);
    }
    async::Task pairing_again;
    *pair_again = [&] {
      if (pairing_again.valid() && !pairing_again.done()) {
        // One at a time. A person who asks again while a code waits (the rejection's notice
        // clicked once more) gets that code's page rather than nothing.
        if (const auto& waiting = status_.pairing();
            waiting && environment_.open_browser && taking_openings_) {
          openings_.spawn(open_page(environment_.open_browser, waiting->link));
        }
        return;
      }
      pairing_again = pairings.spawn(
          pair_again_in(session, desk), [log = log_](const async::Task::Result& result) {
            if (result.outcome == async::Task::Outcome::failed &&
                !async::is_cancellation(result.failure)) {
              log::log_with_stack(*log, log::Level::error, "Pairing again failed", result.failure);
            }
          });
    };

    *unlink = [&] {
      if (pairing_again.valid() && !pairing_again.done()) {
        return;  // one change of the link at a time
      }
      pairing_again = pairings.spawn(unlink_in(session, desk));
    };

    co_await wait_for_stop();
    status_.set_stage("stopping");
    status_.forget_session();
    *pair_again = nullptr;
    *unlink = nullptr;
    *choose = nullptr;
    if (manual_) {
      manual_->on_change({});
    }
    if (tray_) {
      tray_->register_unlink({});
      tray_->set_status_menu({}, {}, {});
    }
    co_await desk.close();
    attention_->withdraw_notices();  // while the notification service can still be told
    co_await pairings.close();
    status_.set_stage("stopping");  // a pairing that was cancelled may have said "running"
    if (handed_over_) {
      session.link().hand_over();
    }
    std::vector<events::AgentEvent> publications;
    publications.push_back({events::AppStopping{}});
    co_await session.shutdown(std::move(publications));
    co_return 0;
  }

  // Logs the events, builds the pipeline and starts the link, the cloud and detection.
  async::Awaitable<void> start_session(Session& session, DeskSignals& desk) {
    auto& container = session.container();
    auto event_log = std::make_shared<EventLog>(log_);
    auto log_event = [event_log](const events::AgentEvent& event) -> async::Pending {
      (*event_log)(event);
      return std::nullopt;
    };
    session.subscribe_all(std::move(log_event));
    session.link().on_reachable([event_log] { event_log->reached(); });
    desk.follow_link(session, container.settings.ble.is_configured()
                                  ? container.settings.ble.device_address
                                  : std::string());
    co_await session.announce_start(false);
    session.build_pipeline(environment_.build_detector(container.settings.runtime));
    desk.follow_states(session.orchestrator());
    if (manual_ && manual_->current()) {
      session.orchestrator().set_manual(manual_->current());  // set before this start
    }
    desk.follow_detection(session);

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

  // The tray's "Status" submenu, with the current choice marked.
  void offer_status_menu(const std::function<void(std::string, std::string)>& chosen) {
    if (!tray_ || !manual_) {
      return;
    }
    std::vector<desktop::StatusChoice> choices;
    for (const auto& choice : MANUAL_CHOICES) {
      choices.push_back({std::string(choice.key), std::string(choice.label), choice.asks_text});
    }
    tray_->set_status_menu(std::move(choices), manual_->choice(), chosen);
  }

  // A choice of the tray's "Status" submenu: sets the status from now on.
  void choose_manual(const std::string& key, const std::string& text) {
    for (const auto& choice : MANUAL_CHOICES) {
      if (choice.key != key) {
        continue;
      }
      if (choice.asks_text && text.empty()) {
        // This tray cannot ask for a text: the command line can.
        attention_->tell(std::string(MANUAL_TEXT_NOTICE), "Busy with a text of your own",
                         "Set it from a terminal: quavir-agent --set busy --text \"Back at 3\" "
                         "(with --for 1h or --until 15:00 for a while).");
        return;
      }
      std::optional<domain::ManualStatus> manual;
      if (choice.word) {
        manual.emplace();
        manual->word = *choice.word;
        manual->text = choice.asks_text ? text : std::string();
        if (choice.for_s > 0) {
          manual->until_s = environment_.wall_now() + choice.for_s;
        }
      }
      if (auto problem = manual_->set(std::move(manual))) {
        log_->warn("The status chosen in the tray cannot be set: {}", *problem);
        attention_->tell(std::string(MANUAL_TEXT_NOTICE), "The status cannot be set",
                         "QUAVIR cannot set it: " + *problem + ".");
      } else if (const auto& not_kept = manual_->not_kept()) {
        attention_->tell(
            std::string(MANUAL_TEXT_NOTICE), "Your status cannot be kept",
            "QUAVIR shows it now, but cannot keep it for a restart: " + *not_kept + ".");
      }
      return;
    }
  }

  // What the cloud loops find of the account reaches the tray: a rejected token, and an account
  // out of reach since a moment of the wall clock.
  void watch_token(Session& session, DeskSignals& desk) {
    desk.account_unreachable(std::nullopt, environment_.wall_now());  // new loops know nothing yet
    if (auto* cloud = session.cloud()) {
      cloud->on_token_rejected([&desk](bool rejected) { desk.token_rejected(rejected); });
      cloud->on_unreachable([this, &desk, cloud](bool unreachable) {
        std::optional<std::int64_t> since;
        if (unreachable && cloud->report().failing_since) {
          const auto failing = async::Seconds(async::monotonic() - *cloud->report().failing_since);
          since = environment_.wall_now() - static_cast<std::int64_t>(failing.count());
        }
        desk.account_unreachable(since, environment_.wall_now());
      });
    }
  }

  // The person unlinked this computer: the token is forgotten, in the file too, and the agent
  // goes on without the cloud, offering "Pair again…".
  async::Awaitable<void> unlink_in(Session& session, DeskSignals& desk) {
    co_await session.unlink();
    status_.set_paired(false);
    status_.set_stage("not linked");
    desk.unlinked(true);
    if (tray_) {
      tray_->register_unlink({});  // nothing to unlink until it is linked again
    }
    try {
      auto stored = store_.load();
      stored.api.token.clear();
      store_.save(stored);
    } catch (const std::exception& e) {
      log_->warn("Could not remove the token from {}: {}; it is forgotten for this run only",
                 store_.path().string(), e.what());
    }
    log_->info(
        "This computer was unlinked from its account: the token is forgotten; choose "
        "\u201c{}\u201d to link it again",
        ACTION_PAIR_AGAIN);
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
    status_.set_stage(token || status_.paired() ? "running" : "not linked");
    if (token) {
      co_await session.relink(std::move(*token));
      watch_token(session, desk);
      desk.token_rejected(false);
      desk.unlinked(false);
      status_.set_paired(true);
      if (tray_ && offer_unlink_) {
        tray_->register_unlink(offer_unlink_);
      }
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
  bool handed_over_ = false;  // another agent has the display now
  const config::SettingsStore store_;
  Attention* attention_ = nullptr;        // while run() has one
  std::function<void()> offer_unlink_;    // what the tray's "Unlink this computer…" calls
  ManualStatusKeeper* manual_ = nullptr;  // the status set by hand, when it can be set
  std::function<void(std::string, std::string)> choose_from_tray_;  // for a session's tray
  // Pages opened from the tray or a notification, each opener watched on the loop; the run ends
  // only once they have (close_openings()).
  async::TaskScope openings_{loop_};
  std::shared_ptr<bool> taking_openings_ = std::make_shared<bool>(true);
};

// `stop_from_outside` asks this run to stop, with why, leaving the display to another agent,
// while it lasts.
async::Awaitable<int> run_agent(RunOptions options, desktop::Tray* tray,
                                AgentEnvironment environment, AgentStatus& status,
                                ManualStatusKeeper* manual,
                                std::function<void(std::string)>& stop_from_outside) {
  AgentRun run(std::move(options), tray, std::move(environment), status,
               co_await asio::this_coro::executor);
  run.keep_manual(manual);
  stop_from_outside = run.hand_over_request();
  struct Forget {
    std::function<void(std::string)>& stop;
    ~Forget() { stop = nullptr; }
  } forget{stop_from_outside};
  std::optional<int> code;
  std::exception_ptr failure;
  try {
    code = co_await run.run();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await run.close_openings();
  run.say_stopped(code, failure);
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return *code;
}

// The agent's folder taken from under it (rm -r, or a folder above it renamed): made again, with
// the lock taken anew so that a second start still finds this agent, and the control socket
// served again. It waits a moment for the removal to end first (an `rm -r` under way would
// otherwise find the folder filled again), and a burst of removals is one restoration. A lock
// that another agent took meanwhile ends this run, through `stop`.
void watch_own_folder(async::TaskScope& scope, const RunOptions& options,
                      std::optional<platform::ControlServer>& control,
                      std::function<void(std::string)> stop) {
  if (!options.lock_file || !options.keep_lock) {
    return;
  }
  auto lost = std::make_shared<bool>(false);
  auto restore = [lost, keep_lock = options.keep_lock, stop = std::move(stop), &control,
                  socket = options.control_socket]() -> async::Awaitable<void> {
    if (*lost) {
      co_return;
    }
    co_await async::sleep(FOLDER_SETTLE_S);
    std::optional<std::string> why_not;
    try {
      why_not = keep_lock();
    } catch (const std::exception& e) {
      why_not = e.what();
    }
    if (why_not) {
      *lost = true;
      log::get_logger("app")->error(
          "The agent's folder was taken from under it and its lock is lost ({}): this agent "
          "stops",
          *why_not);
      stop("its lock was lost when its folder was taken from under it");
      co_return;
    }
    std::error_code ignored;
    if (!control || !socket ||
        std::filesystem::exists(std::filesystem::symlink_status(*socket, ignored))) {
      co_return;
    }
    co_await control->stop();
    try {
      control->start();
      log::get_logger("app")->info("The control socket was removed: it is served again");
    } catch (const std::exception& e) {
      // Taken away again meanwhile: the next restoration serves it.
      if (std::filesystem::exists(socket->parent_path(), ignored)) {
        log::get_logger("app")->warn("{}; --status cannot reach this agent", e.what());
      }
    }
  };
  std::vector<std::string> names{options.lock_file->filename().string()};
  if (options.control_socket) {
    names.push_back(options.control_socket->filename().string());
  }
  scope.spawn(platform::watch_removals(options.lock_file->parent_path(), std::move(names),
                                       std::move(restore)));
}

}  // namespace

async::Awaitable<int> run(RunOptions options, desktop::Tray* tray, AgentEnvironment environment) {
  if (options.simulate) {
    co_return co_await run_simulation(options);
  }
  const auto loop = co_await asio::this_coro::executor;
  // A tray on this loop lives as long as the run.
  std::unique_ptr<desktop::Tray> loop_tray;
  if (!tray && options.tray_on_loop && environment.loop_tray) {
    std::string why_not;
    loop_tray = environment.loop_tray(loop, why_not);
    tray = loop_tray.get();
    if (!tray) {
      options.no_tray_reason = why_not;
      log::get_logger("app")->info("Running without a tray icon: {}", why_not);
    }
  }
  std::error_code ignored;
  const auto settings_file = config::SettingsStore(options.config_path).path();
  const auto absolute = std::filesystem::absolute(settings_file, ignored);
  AgentStatus status(QUAVIR_VERSION, (absolute.empty() ? settings_file : absolute).string(),
                     tray ? std::string("shown") : options.no_tray_reason);
  status.follow_tray(tray);
  // The status set by hand lives as long as the run, its timer too.
  std::optional<ManualStatusKeeper> manual;
  async::TaskScope manual_timer(loop);
  if (options.manual_status_file) {
    manual.emplace(*options.manual_status_file, environment.wall_now);
    manual->load();
    manual_timer.spawn(manual->run());
    manual_timer.spawn(platform::watch_clock_changes([&manual] { manual->clock_changed(); }));
    status.follow_manual(&*manual);
  }
  std::optional<platform::ControlServer> control;
  if (options.control_socket) {
    auto answer = [&status] { return boost::json::serialize(status.document()); };
    control.emplace(loop, *options.control_socket, std::move(answer));
    if (manual) {
      control->serve_set([&manual](std::string_view argument) { return manual->answer(argument); });
    }
    try {
      control->start();
    } catch (const std::exception& e) {
      log::get_logger("app")->warn("{}; --status cannot reach this agent", e.what());
      control.reset();
    }
  }
  // The agent's folder taken from under it (rm -r): made again at once.
  async::TaskScope folder_watch(loop);
  // Stops the run from outside it, while there is one.
  auto stop_run = std::make_shared<std::function<void(std::string)>>();
  watch_own_folder(folder_watch, options, control, [stop_run](std::string why) {
    if (*stop_run) {
      (*stop_run)(std::move(why));
    }
  });
  std::optional<int> code;
  std::exception_ptr failure;
  try {
    code = co_await run_agent(std::move(options), tray, std::move(environment), status,
                              manual ? &*manual : nullptr, *stop_run);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await folder_watch.close();
  if (control) {
    co_await control->stop();
  }
  status.follow_manual(nullptr);
  co_await manual_timer.close();
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return *code;
}

}  // namespace quavir_agent::app
