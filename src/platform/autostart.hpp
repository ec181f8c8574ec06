#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/clock.hpp"
#include "async/process.hpp"

namespace quavir_agent::platform {

/// Which registration the agent makes for itself.
enum class AutostartSystem { macos, windows, other };

struct AutostartOptions {
  AutostartSystem system = AutostartSystem::other;
  /// The agent runs as the packaged executable (a release), not as a development build.
  bool packaged = false;
  /// The running executable.
  std::filesystem::path executable;
  /// The user's home folder.
  std::filesystem::path home;
  /// LOCALAPPDATA (Windows), when set.
  std::optional<std::string> local_app_data;
  /// How long a query of the Task Scheduler may take; one that takes longer counts as no task.
  async::Seconds query_timeout{5.0};
};

/// The running system's options: this build's system, whether it was built as a package, the
/// executable's real path, the home folder and LOCALAPPDATA from the environment.
AutostartOptions current_autostart_options();

/// On a first packaged start, copies the agent (and its desktop module) to a per-user install
/// folder and registers that copy to start at login: a launchd agent on macOS, a Task Scheduler
/// task on Windows. Later starts find the registration and do nothing. Nothing is ever done on
/// other systems, and no failure stops the start-up.
class Autostart {
 public:
  static constexpr std::string_view TASK_NAME = "QUAVIR Agent";
  static constexpr std::string_view PLIST_LABEL = "io.quavir.agent";

  Autostart(AutostartOptions options, std::shared_ptr<async::ProcessRunner> processes);

  /// Registers the agent when it is packaged and not registered yet; logs every failure
  /// ("Autostart registration failed — continuing without it") and never throws one.
  async::Awaitable<void> ensure_autostart();

  /// macOS: the property list exists. Windows: the task is known to Task Scheduler (a query that
  /// fails or takes longer than 5 s means no). Elsewhere: always.
  async::Awaitable<bool> is_registered();

  /// The launchd property list for `label`, starting `binary`, logging under `log_dir`.
  static std::string plist_text(std::string_view label, const std::filesystem::path& binary,
                                const std::filesystem::path& log_dir);

 private:
  std::filesystem::path _install_dir() const;
  std::filesystem::path _log_dir() const;
  std::filesystem::path _installed_binary() const;
  std::filesystem::path _plist_path() const;

  std::filesystem::path _copy_binary();
  async::Awaitable<void> _install_macos();
  async::Awaitable<void> _install_windows();
  /// Runs a tool with its output captured; throws when it cannot be started or, when
  /// `must_finish`, when it runs out of time.
  async::Awaitable<async::ProcessResult> _run(std::vector<std::string> argv, async::Seconds timeout,
                                              bool must_finish);

  AutostartOptions options_;
  std::shared_ptr<async::ProcessRunner> processes_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace quavir_agent::platform
