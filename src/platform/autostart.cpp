/*
 * Registers a packaged agent to start at login, from a copy of itself in a per-user folder.
 * ensure_autostart() asks is_registered() and, when the answer is no, runs the installer for the
 * system named in options_. Each installer copies the binary and creates the log folder before it
 * calls the system's tool, because the registration names the copied path. All paths derive from
 * options_, so the same options lead to the same places on a later start. Failures of an installer
 * end in ensure_autostart(), which logs them and lets only a cancellation through.
 */
#include "platform/autostart.hpp"

#include <cstdlib>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "async/timing.hpp"
#include "log/logging.hpp"
#include "platform/desktop_module.hpp"
#include "platform/executable.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace quavir_agent::platform {
namespace fs = std::filesystem;
namespace {

// Limits each installing command; the registration query has its own limit in the options.
constexpr async::Seconds TOOL_TIMEOUT_S{10.0};

// The text with &, < and > written as XML entities.
std::string xml_escaped(std::string_view text) {
  // One pass over the input, so the ampersand of an entity just written is not escaped again: R&D
  // becomes R&amp;D. Quotes stay as they are, which is enough for element content but not for an
  // attribute value.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Copies `source` over `target` with its permission bits and times, through a temporary file and
// a rename, so that a copy already running from `target` keeps its file.
void copy_with_times(const fs::path& source, const fs::path& target, bool executable_mode) {
  // Appended to the whole name (quavir-agent.exe.tmp) and so in the target's own folder, which
  // keeps the final rename within one file system.
  auto temporary = target;
  temporary += ".tmp";
  // A temporary file left by an interrupted copy is overwritten rather than reported as an error.
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
  try {
    fs::permissions(temporary, fs::status(source).permissions());
#ifndef _WIN32
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) {
#if defined(__APPLE__)
      const timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
      const timespec times[2] = {st.st_atim, st.st_mtim};
#endif
      ::utimensat(AT_FDCWD, temporary.c_str(), times, 0);
    }
    // Comes after the source's bits were applied and replaces them, so the installed agent is
    // executable whatever mode the source had.
    if (executable_mode) {
      fs::permissions(temporary, fs::perms(0755));
    }
#else
    (void)executable_mode;
    fs::last_write_time(temporary, fs::last_write_time(source));
#endif
    fs::rename(temporary, target);
  } catch (...) {
    // The cleanup reports into a code of its own, so that it cannot replace the exception that is
    // thrown on.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// Compares the files themselves, not the spelling of their paths, so a link to the installed
// binary counts as the same file. An error, such as a target that does not exist yet, means no.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

}  // namespace

// On a build for neither macOS nor Windows the system stays at its default, other, which
// is_registered() treats as nothing left to do.
AutostartOptions current_autostart_options() {
  AutostartOptions options;
#if defined(__APPLE__)
  options.system = AutostartSystem::macos;
#elif defined(_WIN32)
  options.system = AutostartSystem::windows;
#endif
#if defined(QUAVIR_PACKAGED)
  options.packaged = true;
#endif
  options.executable = running_executable();
  const char* home = std::getenv("HOME");
#if defined(_WIN32)
  // HOME wins on Windows as well; USERPROFILE is asked only when HOME is unset or empty.
  if (home == nullptr || *home == '\0') {
    home = std::getenv("USERPROFILE");
  }
#endif
  options.home = home != nullptr ? fs::path(home) : fs::path(".");
  // An empty variable counts as unset, so that _install_dir() falls back to the home folder
  // instead of building a relative path.
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') {
    options.local_app_data = local;
  }
  return options;
}

Autostart::Autostart(AutostartOptions options, std::shared_ptr<async::ProcessRunner> processes)
    : options_(std::move(options)),
      processes_(std::move(processes)),
      log_(log::get_logger("quavir_agent.autostart")) {}

fs::path Autostart::_install_dir() const {
  if (options_.system == AutostartSystem::windows) {
    const auto base = options_.local_app_data ? fs::path(*options_.local_app_data) : options_.home;
    return base / "QUAVIR";
  }
  return options_.home / "Library" / "Application Support" / "QUAVIR";
}

fs::path Autostart::_log_dir() const {
  if (options_.system == AutostartSystem::windows) {
    return _install_dir() / "Logs";
  }
  return options_.home / "Library" / "Logs" / "QUAVIR";
}

fs::path Autostart::_installed_binary() const {
  return _install_dir() /
         (options_.system == AutostartSystem::windows ? "quavir-agent.exe" : "quavir-agent");
}

fs::path Autostart::_plist_path() const {
  return options_.home / "Library" / "LaunchAgents" / (std::string(PLIST_LABEL) + ".plist");
}

std::string Autostart::plist_text(std::string_view label, const fs::path& binary,
                                  const fs::path& log_dir) {
  // Every value goes through here, so a path holding an ampersand or an angle bracket still gives
  // well-formed XML.
  const auto string = [](const std::string& text) {
    return "<string>" + xml_escaped(text) + "</string>";
  };
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n";
  text += "  \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "  <key>Label</key>" + string(std::string(label)) + "\n";
  text += "  <key>ProgramArguments</key>\n";
  text += "  <array>" + string(binary.string()) + "</array>\n";
  text += "  <key>RunAtLoad</key><false/>\n";
  // launchd starts the agent again whenever it exits, whatever its exit status.
  text += "  <key>KeepAlive</key><true/>\n";
  text += "  <key>StandardOutPath</key>" + string(log_dir.string() + "/agent.log") + "\n";
  text += "  <key>StandardErrorPath</key>" + string(log_dir.string() + "/agent-error.log") + "\n";
  // In seconds, the least time between two starts, so an agent that ends at once is not restarted
  // in quick succession.
  text += "  <key>ThrottleInterval</key><integer>30</integer>\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

async::Awaitable<void> Autostart::ensure_autostart() {
  // The order matters: a development build returns before the query, so it never starts schtasks.
  if (!options_.packaged || co_await is_registered()) {
    co_return;
  }
  log_->info("First run — registering as startup service…");
  std::exception_ptr failure;
  try {
    if (options_.system == AutostartSystem::macos) {
      co_await _install_macos();
    } else if (options_.system == AutostartSystem::windows) {
      co_await _install_windows();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before the logging: a cancellation has to reach the caller and not be taken for a
  // failed registration.
  async::rethrow_if_cancellation(failure);
  if (failure) {
    log::log_with_stack(*log_, log::Level::error,
                        "Autostart registration failed — continuing without it", failure);
  }
}

async::Awaitable<bool> Autostart::is_registered() {
  switch (options_.system) {
    case AutostartSystem::macos: {
      std::error_code error;
      // Only the file's presence counts; neither its content nor launchd's own state is looked at.
      co_return fs::exists(_plist_path(), error);
    }
    case AutostartSystem::windows: {
      std::vector<std::string> query{"schtasks", "/Query", "/TN", std::string(TASK_NAME)};
      async::ProcessOptions options;
      options.timeout = options_.query_timeout;
      std::optional<async::ProcessResult> result;
      // A query that could not be run counts as no task, so registration is tried again.
      if (co_await async::attempt(processes_->run(std::move(query), options), result)) {
        co_return false;
      }
      co_return !result->timed_out && result->exit_status == 0;
    }
    case AutostartSystem::other:
      break;
  }
  // Claims a registration on other systems, which makes ensure_autostart() return without touching
  // anything.
  co_return true;
}

fs::path Autostart::_copy_binary() {
  const auto source = options_.executable;
  const auto target = _installed_binary();
  // An agent already running from the install folder must not be copied onto itself; the module
  // beside it is left alone too.
  if (same_file(source, target)) {
    return target;
  }
  fs::create_directories(_install_dir());
  const bool posix_mode = options_.system != AutostartSystem::windows;
  copy_with_times(source, target, posix_mode);
  // The desktop module (Bluetooth, the tray) goes with it: the copy would run without them.
  const auto module = source.parent_path() / desktop::MODULE_FILE;
  // A missing module is skipped without an error, and the agent is installed alone.
  if (std::error_code error; fs::is_regular_file(module, error)) {
    copy_with_times(module, _install_dir() / desktop::MODULE_FILE, false);
  }
  log_->info("Copied binary to {}", target.string());
  return target;
}

async::Awaitable<async::ProcessResult> Autostart::_run(std::vector<std::string> argv,
                                                       async::Seconds timeout, bool must_finish) {
  // Built before argv is moved away, for the message below, for example "launchctl load". at()
  // throws when argv has fewer than two elements.
  const auto tool = argv.at(0) + " " + argv.at(1);
  async::ProcessOptions options;
  options.timeout = timeout;
  // The exit status is not judged here; a caller that cares must look at the result.
  auto result = co_await processes_->run(std::move(argv), options);
  if (must_finish && result.timed_out) {
    throw std::runtime_error(
        fmt::format("{} did not finish within {:.0f} s", tool, timeout.count()));
  }
  co_return result;
}

async::Awaitable<void> Autostart::_install_macos() {
  const auto binary = _copy_binary();
  fs::create_directories(_log_dir());
  const auto plist = _plist_path();
  fs::create_directories(plist.parent_path());
  // launchd reads it, and refuses one that others may write.
  util::write_file_atomically(plist, plist_text(PLIST_LABEL, binary, _log_dir()),
                              fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
  // Drops an agent loaded earlier from this path, so that the load below takes the new list. On a
  // first install there is none, so the outcome is ignored.
  std::vector<std::string> unload{"launchctl", "unload", plist.string()};
  co_await _run(std::move(unload), TOOL_TIMEOUT_S, false);
  // The -w also clears a disabled mark that launchd may hold for this label.
  std::vector<std::string> load{"launchctl", "load", "-w", plist.string()};
  co_await _run(std::move(load), TOOL_TIMEOUT_S, true);
  log_->info("Installed LaunchAgent — agent will start automatically at login");
}

async::Awaitable<void> Autostart::_install_windows() {
  const auto binary = _copy_binary();
  fs::create_directories(_log_dir());
  const std::string task(TASK_NAME);
  // Usually there is no such task yet, so neither a failed exit nor a timeout matters; only a tool
  // that cannot be started ends the installation.
  std::vector<std::string> remove{"schtasks", "/Delete", "/TN", task, "/F"};
  co_await _run(std::move(remove), TOOL_TIMEOUT_S, false);
  // Quoted: Task Scheduler splits an unquoted command at its first space.
  const auto command = "\"" + binary.string() + "\"";
  // LIMITED runs the agent without elevated rights, and /F replaces an existing task without a
  // prompt that nobody would answer.
  std::vector<std::string> create{"schtasks", "/Create", "/TN", task,      "/TR", command,
                                  "/SC",      "ONLOGON", "/RL", "LIMITED", "/F"};
  const auto created = co_await _run(std::move(create), TOOL_TIMEOUT_S, true);
  // A refusal is logged with the tool's own words instead of thrown; with no task registered, the
  // next start tries again.
  if (created.exit_status != 0) {
    log_->warn("Task Scheduler registration failed: {}",
               util::decode_utf8_lossy(created.error_output));
    co_return;
  }
  log_->info("Installed Task Scheduler task — agent will start automatically at login");
}

}  // namespace quavir_agent::platform
