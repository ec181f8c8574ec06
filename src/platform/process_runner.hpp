#pragma once

#include <atomic>
#include <memory>

#include "async/process.hpp"

namespace quavir_agent::platform {

/// Runs child processes without a shell (posix_spawn; CreateProcessW on Windows), each waited for
/// on a worker thread so that the event loop never blocks. A cancelled run ends at once and its
/// process group (a job object on Windows) is killed.
class SystemProcessRunner final : public async::ProcessRunner {
 public:
  explicit SystemProcessRunner(std::size_t worker_threads = 2);
  ~SystemProcessRunner() override;

  std::optional<std::filesystem::path> find_program(std::string_view name) const override;
  async::Awaitable<async::ProcessResult> run(std::vector<std::string> argv,
                                             async::ProcessOptions options = {}) override;

 private:
  struct Workers;
  std::unique_ptr<Workers> workers_;
};

/// The full path of `name` on the search path (PATH), or `name` itself when it holds a slash;
/// nullopt when there is no such executable file. On Windows only programs (.exe, .com) are
/// found, never batch files, whose arguments cmd.exe would read again; the current folder is not
/// searched.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name);

/// Starts `program` with the arguments `argv` (argv[0] is the name it sees) and does not wait for
/// it: it runs in a session of its own (a detached process on Windows), is not the agent's child,
/// and reads and writes /dev/null. Throws std::system_error when it cannot be started; what it does
/// afterwards is not looked at.
void launch_detached(const std::filesystem::path& program, const std::vector<std::string>& argv);

#ifndef _WIN32
/// What a watched launch saw in its first look.
struct WatchedLaunch {
  /// Why it failed within the first look ("xdg-open exited with status 3", "cannot start …: …");
  /// none when it ended successfully or still runs.
  std::optional<std::string> failure;
  /// Still running at the end of the first look: the rest of the watch, which ends when the
  /// program does (with why it failed, or none when it succeeded) or when the longer watch is
  /// over (none). Dropping or cancelling it ends the watch; the program stays.
  std::optional<async::Awaitable<std::optional<std::string>>> later;
};

/// Starts `program` as launch_detached() does, and watches it for up to `watch`, then, while it
/// still runs, up to `late_watch` more through `later` (a browser it started stays, and an
/// opener that fails only after its first look, behind an error dialog, is still seen). Waits
/// on the calling coroutine's loop; a cancelled wait ends at once and leaves the program running.
async::Awaitable<WatchedLaunch> launch_watched(std::filesystem::path program,
                                               std::vector<std::string> argv, async::Seconds watch,
                                               async::Seconds late_watch);
#endif

/// Ends a blocking run from another thread: its process group is killed and the run throws
/// std::system_error(ECANCELED) once the process has ended.
class ProcessControl {
 public:
  ProcessControl();
  ~ProcessControl();
  ProcessControl(const ProcessControl&) = delete;
  ProcessControl& operator=(const ProcessControl&) = delete;

  /// Safe from any thread, any number of times.
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(); }
#if defined(_WIN32)
  /// A manual-reset event that is set once cancel() has been called.
  void* wake_event() const noexcept {
    return event_;
  }

 private:
  void* event_ = nullptr;
#else
  int wake_fd() const noexcept {
    return wake_[0];
  }

 private:
  int wake_[2] = {-1, -1};
#endif
  std::atomic<bool> cancelled_{false};
};

/// Runs the file `program` with the arguments `argv` (argv[0] is the name the program sees) and
/// waits for it on the calling thread (what SystemProcessRunner does on a worker). The process
/// runs in a process group (a job object) of its own; a time-out or `control`'s cancel() kills
/// the whole group, and its pipes are then read for at most half a second more.
async::ProcessResult run_process_blocking(const std::filesystem::path& program,
                                          const std::vector<std::string>& argv,
                                          const async::ProcessOptions& options,
                                          ProcessControl* control = nullptr);

}  // namespace quavir_agent::platform
