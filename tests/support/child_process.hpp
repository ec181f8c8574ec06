#pragma once

// A test peer run as a child process, in a process group of its own: started, and killed with
// everything it started when the object goes, on every path. It also dies with the test when
// the test is killed or crashes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quavir_agent::testing {

class ChildProcess {
 public:
  struct Options {
    /// Wait for the first line on standard output, which line() then gives; the start fails when
    /// the child ends without one.
    bool wait_for_line = true;
    /// "NAME=value" texts added to the test's own environment.
    std::vector<std::string> environment;
    /// Where standard output and error go instead of the test's own (when no line is awaited).
    std::optional<std::filesystem::path> output;
  };

  /// Starts `argv` (looked up on the search path).
  explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options()) {}
  ChildProcess(std::vector<std::string> argv, Options options);
  /// SIGKILL to its whole process group, then waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string& line() const { return line_; }
  int pid() const { return pid_; }

  /// Sends `signal` to the child and waits at most `seconds` for it to end: its exit status (128
  /// + the signal's number when a signal ended it), or nothing when it is still running.
  std::optional<int> stop(int signal, double seconds);

 private:
  int pid_ = -1;
  std::string line_;
};

}  // namespace quavir_agent::testing
