#include "app/cli.hpp"

#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include "app/manual_status.hpp"
#include "app/scan.hpp"
#include "app/status.hpp"
#include "config/store.hpp"
#include "domain/manual_status.hpp"
#include "log/logging.hpp"
#include "platform/control_socket.hpp"
#include "platform/instance_lock.hpp"
#include "util/utf8.hpp"
#include "util/wall_time.hpp"

namespace quavir_agent::app {
namespace {

constexpr const char* PROGRAM = "quavir-agent";
constexpr const char* USAGE =
    "usage: quavir-agent [-h] [--config FILE] [--scan] [--simulate]\n"
    "                    [--scenario default|bounce|camera-only|manual]\n"
    "                    [--delay-scale FACTOR] [--simulate-ui] [--verbose]\n"
    "                    [--version] [--status [--json]]\n"
    "                    [--set busy|free|auto [--for DURATION | --until HH:MM] [--text WORDS]]\n";

// How long `--status` waits for the running agent's answer.
constexpr async::Seconds STATUS_WAIT_S{5.0};

#ifndef QUAVIR_VERSION
#define QUAVIR_VERSION "0.0.0"
#endif

// Runs `work` on a new event loop on the calling thread and gives its result. The loop ends with
// the work: what still waits then (the Bluetooth driver's watch of the system bus) is let go of.
template <class T>
T run_on_new_loop(async::Awaitable<T> work) {
  asio::io_context context;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) {
      result = std::move(value);
    }
    context.stop();
  });
  context.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*result);
}

async::Awaitable<int> scan_listing(ble::BleCentral& central) {
  co_await scan_ble(central, std::cout);
  co_return EXIT_OK;
}

int report_failure(const std::exception& e) {
  std::cerr << PROGRAM << ": error: " << e.what() << std::endl;
  return EXIT_RUN_FAILED;
}

// The folder of the agent's lock and control socket (the user's own; on Windows beside the
// settings file that `config` names, as the settings store reaches it through any link, so that
// every name of one file finds the one agent).
platform::RuntimeFolder agent_folder(const std::optional<std::filesystem::path>& config) {
  std::error_code error;
  auto settings = config::SettingsStore(config).path();
  auto real = std::filesystem::weakly_canonical(settings, error);
  if (error || real.empty()) {
    real = std::filesystem::absolute(settings, error);
  }
  return platform::runtime_folder(real.empty() ? settings : real);
}

constexpr const char* LOCK_FILE = "agent.lock";
constexpr const char* CONTROL_SOCKET = "agent.sock";
constexpr const char* MANUAL_STATUS_FILE = "manual-status.json";

// No agent answers at its socket: not running, or (its lock held) running without a control
// socket it can serve, which is said rather than taken for no agent. The exit status.
int no_answer(const CommandLine& options, std::string_view not_running) {
  std::optional<long> holder;
  try {
    holder = platform::InstanceLock::holder(agent_folder(options.config).path / LOCK_FILE);
  } catch (const std::exception&) {
  }
  if (!holder) {
    std::cerr << PROGRAM << " is not running" << not_running << std::endl;
    return EXIT_NOT_RUNNING;
  }
  std::cerr << PROGRAM << ": error: it is running"
            << (*holder > 0 ? " (pid " + std::to_string(*holder) + ")" : std::string())
            << " but cannot be asked: it serves no control socket (its log says why)" << std::endl;
  return EXIT_RUN_FAILED;
}

// `--status`: asks the running agent and prints its answer.
int show_status(const CommandLine& options) {
  if (!platform::control_socket_available()) {
    std::cerr << PROGRAM << ": error: --status is not available on this system yet" << std::endl;
    return EXIT_RUN_FAILED;
  }
  std::optional<std::string> answer;
  boost::json::value document;
  try {
    answer = platform::ask_agent_status(agent_folder(options.config).path / CONTROL_SOCKET,
                                        STATUS_WAIT_S);
    if (answer) {
      document = boost::json::parse(*answer);
    }
  } catch (const std::exception& e) {
    return report_failure(e);
  }
  if (!answer) {
    return no_answer(options, "");
  }
  if (options.json) {
    std::cout << status_json(document) << std::endl;
  } else {
    print_status(document, std::cout);
    std::cout.flush();
  }
  return std::cout ? EXIT_OK : EXIT_RUN_FAILED;
}

// `--set`: the status by hand, checked here and by the agent, which takes it or says why not.
int set_status(const CommandLine& options, std::int64_t now) {
  if (!platform::control_socket_available()) {
    std::cerr << PROGRAM << ": error: --set is not available on this system yet" << std::endl;
    return EXIT_RUN_FAILED;
  }
  std::optional<domain::ManualStatus> manual;
  std::string why_not;
  if (*options.set != "auto") {
    manual.emplace();
    manual->word = *options.set == "busy" ? domain::StatusWord::busy : domain::StatusWord::free;
    manual->text = options.set_text.value_or("");
    if (options.set_for) {
      if (const auto seconds = domain::parse_duration(*options.set_for, why_not)) {
        manual->until_s = now + *seconds;
      }
    } else if (options.set_until) {
      manual->until_s = util::local_time_today(*options.set_until, now, why_not);
      if (manual->until_s && *manual->until_s <= now) {
        why_not = "the time " + *options.set_until + " has already passed today";
      }
    }
    if (why_not.empty()) {
      why_not = domain::manual_problem(*manual, now, ManualStatusKeeper::TEXT_LIMIT).value_or("");
    }
  }
  if (!why_not.empty()) {
    std::cerr << PROGRAM << ": error: " << util::printable(why_not) << "; nothing was changed"
              << std::endl;
    return EXIT_USAGE;
  }
  std::optional<std::string> answer;
  try {
    answer = platform::ask_agent(agent_folder(options.config).path / CONTROL_SOCKET,
                                 "set " + set_request(manual) + "\n", STATUS_WAIT_S);
  } catch (const std::exception& e) {
    return report_failure(e);
  }
  boost::system::error_code unreadable;
  const auto document = answer ? boost::json::parse(*answer, unreadable) : boost::json::value();
  if (!answer) {
    return no_answer(options, ": start it first (a status set by hand lives in the running agent)");
  }
  const auto* object = unreadable ? nullptr : document.if_object();
  const auto* ok = object ? object->if_contains("ok") : nullptr;
  if (!ok || !ok->is_bool()) {
    std::cerr << PROGRAM << ": error: the agent's answer cannot be read" << std::endl;
    return EXIT_RUN_FAILED;
  }
  if (!ok->as_bool()) {
    const auto* error = object->if_contains("error");
    std::cerr << PROGRAM << ": error: "
              << util::printable(error && error->is_string() ? std::string(error->as_string())
                                                             : std::string("refused"))
              << "; nothing was changed" << std::endl;
    return EXIT_USAGE;
  }
  if (!manual) {
    std::cout << "Back to automatic" << std::endl;
  } else {
    std::cout << "Set by hand: " << manual_words(manual, now) << std::endl;
  }
  if (const auto* not_kept = object->if_contains("not_kept"); not_kept && not_kept->is_string()) {
    std::cerr << PROGRAM << ": warning: the agent shows it now, but cannot keep it for a restart: "
              << util::printable(std::string(not_kept->as_string())) << std::endl;
  }
  return std::cout ? EXIT_OK : EXIT_RUN_FAILED;
}

// The settings file's path as a person writes it: the home folder as "~".
std::string settings_path_shown() {
  auto path = config::SettingsStore(std::nullopt).path().string();
  const char* home = std::getenv("HOME");
  if (home && *home && path.starts_with(std::string(home) + "/")) {
    path = "~" + path.substr(std::string_view(home).size());
  }
  return path;
}

// What the help says after the options: what a bare run does, where its settings are, and what
// its exit statuses mean.
std::string help_footer() {
  return "Without options the agent runs until it is stopped: on its first start it links to\n"
         "your QUAVIR account (a code to approve in the browser), finds the display, and then\n"
         "shows whether you are free or busy on it and in a tray icon.\n"
         "\n"
         "Settings: " +
         settings_path_shown() +
         " (another file with --config)\n"
         "\n"
         "Exit status:\n"
         "  0  success, also after a requested stop\n"
         "  1  the first pairing failed (on a terminal)\n"
         "  2  a usage error, or a status --set cannot set\n"
         "  3  the agent could not run\n"
         "  4  another agent of this user is already running\n"
         "  5  --status or --set found no running agent\n";
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err) {
  CommandLine options;
  CLI::App parser("QUAVIR local agent", PROGRAM);
  // A repeated option is no error: the last value wins, as command-line users expect.
  parser.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  parser.footer(help_footer());
  std::string config;
  parser.add_option("--config", config, "Path to the local settings JSON file")
      ->option_text("FILE");
  parser.add_flag("--scan", options.scan, "Scan for nearby BLE devices and print their addresses");
  parser.add_flag("--simulate", options.simulate,
                  "Run a full offline simulation without BLE hardware");
  parser
      .add_option("--scenario", options.scenario,
                  "Simulation scenario to execute when --simulate is enabled")
      ->check(CLI::IsMember({"default", "bounce", "camera-only", "manual"}))
      ->option_text("default|bounce|camera-only|manual");
  auto finite = CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(value) ||
            text.find_first_of("xX") != std::string::npos) {
          return "invalid value '" + text + "': a finite number is required";
        }
        return {};
      },
      "FLOAT");
  parser
      .add_option("--delay-scale", options.delay_scale,
                  "Scale factor for simulation delays; use 0 for near-instant runs")
      ->check(finite)
      ->option_text("FACTOR");
  parser.add_flag("--simulate-ui", options.simulate_ui,
                  "Launch a desktop UI to visualize the simulation");
  parser.add_flag("--verbose", options.verbose, "Log every event and debug line (DEBUG level)");
  parser.add_flag("--version", options.version, "Print the version and exit");
  parser.add_flag("--status", options.status, "Show what the running agent is doing, and exit");
  parser.add_flag("--json", options.json, "With --status: print the agent's JSON document");
  parser
      .add_option("--set", options.set,
                  "Set the running agent's status by hand (busy, free), or back to automatic")
      ->check(CLI::IsMember({"busy", "free", "auto"}))
      ->option_text("busy|free|auto");
  parser
      .add_option("--for", options.set_for,
                  "With --set: for a while (90s, 30m, 1h30m, 2d; a week at most)")
      ->option_text("DURATION");
  parser.add_option("--until", options.set_until, "With --set: until a time of today (15:00)")
      ->option_text("HH:MM");
  parser.add_option("--text", options.set_text, "With --set busy: the display's text")
      ->option_text("WORDS");

  // Help wins over everything else on the line, also over a usage error.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      break;
    }
    if (arg == "-h" || arg == "--help") {
      out << parser.help();
      return {std::nullopt, EXIT_OK};
    }
  }
  try {
    parser.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << parser.help();
    return {std::nullopt, EXIT_OK};
  } catch (const CLI::ParseError& e) {
    err << USAGE << PROGRAM << ": error: " << e.what() << '\n';
    return {std::nullopt, EXIT_USAGE};
  }
  if (options.json && !options.status) {
    err << USAGE << PROGRAM << ": error: --json requires --status\n";
    return {std::nullopt, EXIT_USAGE};
  }
  const char* set_problem = nullptr;
  if ((options.set_for || options.set_until || options.set_text) && !options.set) {
    set_problem = "--for, --until and --text go with --set";
  } else if (options.set_for && options.set_until) {
    set_problem = "--for and --until cannot go together";
  } else if (options.set == "auto" && (options.set_for || options.set_until || options.set_text)) {
    set_problem = "--set auto takes neither --for, --until nor --text";
  } else if (options.set == "free" && options.set_text) {
    set_problem = "--text goes with --set busy";
  }
  if (!set_problem && options.set &&
      (options.status || options.scan || options.simulate || options.simulate_ui)) {
    set_problem = "--set goes alone, without --status, --scan, --simulate or --simulate-ui";
  }
  if (set_problem) {
    err << USAGE << PROGRAM << ": error: " << set_problem << '\n';
    return {std::nullopt, EXIT_USAGE};
  }
  if (!config.empty()) {
    options.config = config;
  }
  return {options, EXIT_OK};
}

namespace {

// The one agent of this user: the lock is taken before anything touches the display, the cloud,
// the settings or the desktop, and goes with the process however it ends. An exit status when
// the agent may not run.
std::optional<int> take_agent_lock(const CommandLine& options,
                                   std::unique_ptr<platform::InstanceLock>& lock,
                                   RunOptions& run_options) {
  platform::RuntimeFolder folder;
  try {
    folder = agent_folder(options.config);
    platform::prepare_runtime_folder(folder);
    auto attempt = platform::InstanceLock::take(folder.path / LOCK_FILE);
    if (!attempt.lock) {
      std::cerr << PROGRAM << " is already running"
                << (attempt.holder ? " (pid " + std::to_string(*attempt.holder) + ")" : "")
                << std::endl;
      return EXIT_ALREADY_RUNNING;
    }
    lock = std::move(attempt.lock);
  } catch (const std::exception& e) {
    return report_failure(e);
  }
  // Its folder taken from under the running agent: made again, and the lock taken anew.
  run_options.lock_file = folder.path / LOCK_FILE;
  run_options.keep_lock = [&lock, folder]() -> std::optional<std::string> {
    if (lock && lock->in_place()) {
      return std::nullopt;
    }
    platform::prepare_runtime_folder(folder);
    auto again = platform::InstanceLock::take(folder.path / LOCK_FILE);
    if (!again.lock) {
      return "another agent holds it now" +
             (again.holder ? " (pid " + std::to_string(*again.holder) + ")" : std::string());
    }
    lock = std::move(again.lock);
    log::get_logger("app")->warn(
        "The agent's folder {} (or its lock) was removed while the agent ran: it is made again "
        "and the lock taken anew",
        folder.path.string());
    return std::nullopt;
  };
  run_options.manual_status_file = folder.path / MANUAL_STATUS_FILE;
  if (platform::control_socket_available()) {
    run_options.control_socket = folder.path / CONTROL_SOCKET;
  }
  return std::nullopt;
}

int scan_and_list(const std::shared_ptr<ble::BleCentral>& central) {
  if (!central) {
    std::cerr << PROGRAM << ": error: " << ble::BleUnavailable().what() << std::endl;
    return EXIT_RUN_FAILED;
  }
  try {
    return run_on_new_loop(scan_listing(*central));
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": error: BLE scan failed: " << e.what() << std::endl;
    return EXIT_RUN_FAILED;
  }
}

int open_viewer(CompositionRoot& root, bool verbose) {
  if (!root.launch_viewer) {
    std::cerr << PROGRAM << ": error: the simulation viewer is not available in this build"
              << std::endl;
    return EXIT_RUN_FAILED;
  }
  try {
    return root.launch_viewer(verbose);
  } catch (const std::exception& e) {
    return report_failure(e);
  }
}

// The simulation, and the agent without a tray: a new event loop on the main thread, and a
// failure that ends the run ends the process with it.
int run_here(const RunOptions& run_options, CompositionRoot& root) {
  try {
    return run_on_new_loop(run(run_options, nullptr, root.environment));
  } catch (const std::exception& e) {
    return report_failure(e);
  }
}

// A stop asked (SIGINT, SIGTERM, SIGHUP) before the agent handles its own, while the tray's host
// is chosen: noted, so that the process ends in order rather than by the signal.
volatile std::sig_atomic_t early_stop = 0;

void note_early_stop(int signal) {
  early_stop = signal;
}

class EarlyStops {
 public:
  EarlyStops() {
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
      before_[i] = std::signal(SIGNALS[i], note_early_stop);
    }
  }
  ~EarlyStops() {
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
      std::signal(SIGNALS[i], before_[i]);
    }
  }
  EarlyStops(const EarlyStops&) = delete;
  EarlyStops& operator=(const EarlyStops&) = delete;
  bool asked() const noexcept { return early_stop != 0; }

 private:
#if defined(SIGHUP)
  static constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};
#else
  static constexpr std::array<int, 2> SIGNALS = {SIGINT, SIGTERM};
#endif
  std::array<void (*)(int), SIGNALS.size()> before_{};
};

// The agent with its tray: the agent runs on a thread of its own while the tray runs here.
int run_beside_tray(desktop::Tray& tray, const RunOptions& run_options, CompositionRoot& root,
                    std::unique_ptr<platform::InstanceLock>& lock) {
  auto run_agent = [&](desktop::Tray& handle) {
    // When the graphical session went away, the process ends on this thread once the agent has
    // stopped, without returning here: the lock is let go of first, which empties its file.
    struct LetGoAfterLostSession {
      desktop::Tray& tray;
      std::unique_ptr<platform::InstanceLock>& lock;
      ~LetGoAfterLostSession() {
        if (tray.session_lost()) {
          lock.reset();
        }
      }
    } let_go{handle, lock};
    return run_on_new_loop(run(run_options, &handle, root.environment));
  };
  bool finished = false;
  const int status = run_with_tray(tray, run_agent, root.tray_wait, &finished);
  if (!finished) {
    // The agent is still running on the tray's thread: end the process without unwinding
    // what it is using (the lock's file is emptied, as any end of the holder does).
    lock.reset();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main_with(int argc, const char* const* argv, CompositionRoot& root) {
  auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.options) {
    return parsed.exit_status;
  }
  const auto& options = *parsed.options;
  if (options.version) {
    std::cout << PROGRAM << ' ' << QUAVIR_VERSION << '\n';
    return EXIT_OK;
  }
  if (options.status) {
    return show_status(options);
  }
  if (options.set) {
    return set_status(options, root.environment.wall_now());
  }
  log::configure_logging(options.verbose ? log::Level::debug : log::Level::info);

  const bool agent = !options.scan && !options.simulate_ui && !options.simulate;
  std::unique_ptr<platform::InstanceLock> lock;
  RunOptions run_options;
  if (agent) {
    if (const auto refused = take_agent_lock(options, lock, run_options)) {
      return *refused;
    }
  }
  // The agent's tray comes first: served from the agent's loop when the desktop hosts
  // StatusNotifierItems, else made here, where it makes the process's Qt application on this
  // thread, which the BLE facility's Qt then runs beside.
  if (agent && root.tray_on_loop) {
    const EarlyStops stops;
    run_options.tray_on_loop = root.tray_on_loop([&stops] { return stops.asked(); });
    if (stops.asked()) {
      log::get_logger("app")->info("Stop requested before the agent had started; stopping");
      return EXIT_OK;
    }
  }
  std::unique_ptr<desktop::Tray> tray =
      agent && !run_options.tray_on_loop ? root.make_tray(run_options.no_tray_reason) : nullptr;

  // The BLE facility may load Qt: only the scan and the agent open it.
  auto& ble_platform = root.environment.ble_platform;
  if ((options.scan || agent) && !ble_platform.central && root.open_ble_central) {
    ble_platform.central = root.open_ble_central(options.verbose);
  }
  if (options.scan) {
    return scan_and_list(ble_platform.central);
  }
  if (options.simulate_ui) {
    return open_viewer(root, options.verbose);
  }
  run_options.config_path = options.config;
  run_options.simulate = options.simulate;
  run_options.scenario = options.scenario;
  run_options.delay_scale = options.delay_scale;
  return tray ? run_beside_tray(*tray, run_options, root, lock) : run_here(run_options, root);
}

}  // namespace quavir_agent::app
