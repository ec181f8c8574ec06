#pragma once

// A test peer run as a child process: started, its first line of output read, and killed and
// waited for when the object goes, on every path.

#include <string>
#include <vector>

namespace quavir_agent::testing {

class ChildProcess {
 public:
  /// Starts `argv` (looked up on the search path) and waits for its first line on standard
  /// output, which line() then gives; throws when it cannot start or ends without a line.
  explicit ChildProcess(std::vector<std::string> argv);
  /// SIGKILL, then waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string& line() const { return line_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string line_;
};

}  // namespace quavir_agent::testing
