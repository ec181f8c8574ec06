#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "async/clock.hpp"

namespace quavir_agent::async {

/// How a child process is run.
struct ProcessOptions {
  /// Collect standard output and error; otherwise the child writes to the agent's own.
  bool capture_output = true;
  /// End the process (SIGKILL) when it runs longer; nullopt waits for it however long it takes.
  std::optional<Seconds> timeout;
};

struct ProcessResult {
  /// The exit status, or 128 + the signal number when a signal ended it.
  int exit_status = 0;
  std::string output;
  std::string error_output;
  /// The time-out passed and the process was ended.
  bool timed_out = false;
};

/// Starts system tools without a shell: the argument vector is passed as it is.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  /// The full path of `name` looked up on the search path (PATH), or of `name` itself when it
  /// holds a slash; nullopt when there is no such executable file.
  virtual std::optional<std::filesystem::path> find_program(std::string_view name) const = 0;

  /// Runs `argv` (argv[0] is the program's path) and waits for it without blocking the loop.
  /// Throws std::system_error when the process cannot be started.
  virtual Awaitable<ProcessResult> run(std::vector<std::string> argv,
                                       ProcessOptions options = {}) = 0;
};

}  // namespace quavir_agent::async
