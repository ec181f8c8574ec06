#include "child_process.hpp"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quavir_agent::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
  int out[2];
  if (::pipe(out) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    environment.emplace_back(*e);
  }
  for (auto& added : options.environment) {
    const auto name = added.substr(0, added.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
    environment.push_back(added);
  }
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  std::vector<char*> env;
  for (auto& e : environment) {
    env.push_back(e.data());
  }
  env.push_back(nullptr);
  int output = -1;
  if (options.output) {
    output = ::open(options.output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The peer dies with the test, even when the test is killed or crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (options.wait_for_line) {
      ::dup2(out[1], STDOUT_FILENO);
    } else if (output >= 0) {
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
    }
    ::close(out[0]);
    ::close(out[1]);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  // The group is set from both sides: a test may end the child before the child has run far
  // enough to set it, and a kill of a group that does not exist yet would miss it.
  if (pid_ > 0) {
    ::setpgid(pid_, pid_);
  }
  ::close(out[1]);
  if (output >= 0) {
    ::close(output);
  }
  if (pid_ < 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (options.wait_for_line) {
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      line_ += c;
    }
  }
  ::close(out[0]);
  if (options.wait_for_line && line_.empty()) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error(argv[0] + " ended before it was ready");
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ChildProcess::stop(int signal, double seconds) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // whatever it started
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quavir_agent::testing
