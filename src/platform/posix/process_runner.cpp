#include "platform/process_runner.hpp"

// The POSIX side of the process runner: posix_spawn, process groups, poll.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quavir_agent::platform {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes of a killed process are still read.
constexpr double DRAIN_GRACE_S = 0.5;

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

// pipe2 where the system has it; elsewhere (macOS) pipe and then the flags, which is enough here:
// processes are started by posix_spawn, which takes no descriptor it was not given.
void open_pipe(int fds[2], int flags) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) {
    throw_errno(errno, "pipe");
  }
  for (int i = 0; i < 2; ++i) {
    if ((flags & O_CLOEXEC) != 0) {
      ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
    if ((flags & O_NONBLOCK) != 0) {
      ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    }
  }
#else
  if (::pipe2(fds, flags) != 0) {
    throw_errno(errno, "pipe");
  }
#endif
}

struct Pipe {
  Fd read;
  Fd write;
  Pipe() {
    int fds[2];
    open_pipe(fds, O_CLOEXEC);
    read.fd = fds[0];
    write.fd = fds[1];
  }
};

bool executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// Milliseconds left until `deadline` for poll(): -1 for no deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
}

// A descriptor that becomes readable when the child ends (Linux pidfd), or -1.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

ProcessControl::ProcessControl() {
  open_pipe(wake_, O_CLOEXEC | O_NONBLOCK);
}

ProcessControl::~ProcessControl() {
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void ProcessControl::cancel() noexcept {
  if (!cancelled_.exchange(true)) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
  }
}

async::ProcessResult run_process_blocking(const fs::path& program,
                                          const std::vector<std::string>& argv,
                                          const async::ProcessOptions& options,
                                          ProcessControl* control) {
  if (argv.empty()) {
    throw std::invalid_argument("no program to run");
  }
  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.timeout_seconds) {
    deadline = started + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(*options.timeout_seconds));
  }

  std::optional<Pipe> out_pipe;
  std::optional<Pipe> err_pipe;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.capture_output) {
    out_pipe.emplace();
    err_pipe.emplace();
    posix_spawn_file_actions_adddup2(&actions, out_pipe->write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe->write.fd, STDERR_FILENO);
  }
  // A process group of its own, so that ending the run ends whatever the tool started too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    throw_errno(spawned, "cannot start " + argv[0]);
  }

  async::ProcessResult result;
  std::optional<Clock::time_point> drain_until;  // set once the group is killed
  auto kill_group = [&](bool timed_out) {
    if (!drain_until) {
      ::kill(-pid, SIGKILL);
      drain_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(DRAIN_GRACE_S));
      result.timed_out = timed_out;
    }
  };

  std::optional<int> status;
  Fd pidfd(open_pidfd(pid));
  if (options.capture_output) {
    out_pipe->write.reset();
    err_pipe->write.reset();
  }
  Fd* sources[2] = {options.capture_output ? &out_pipe->read : nullptr,
                    options.capture_output ? &err_pipe->read : nullptr};
  std::string* sinks[2] = {&result.output, &result.error_output};
  auto pipes_open = [&] {
    return (sources[0] && sources[0]->fd >= 0) || (sources[1] && sources[1]->fd >= 0);
  };
  char buffer[4096];
  // Runs until the process has ended and its pipes are drained. After a kill the pipes get a
  // short grace period: a grandchild that escaped the group may hold them open for ever.
  while (!status || pipes_open()) {
    if (!status) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) {
        status = raw;
        continue;
      }
    }
    const auto now = Clock::now();
    if (drain_until && now >= *drain_until) {
      break;
    }
    if (!drain_until && deadline && now >= *deadline) {
      kill_group(true);
      continue;
    }
    pollfd fds[4];
    int kinds[4];  // 0, 1: a pipe; 2: the process; 3: the cancel request
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (sources[i] && sources[i]->fd >= 0) {
        fds[count] = {sources[i]->fd, POLLIN, 0};
        kinds[count++] = i;
      }
    }
    if (!status && pidfd.fd >= 0) {
      fds[count] = {pidfd.fd, POLLIN, 0};
      kinds[count++] = 2;
    }
    if (control && !drain_until) {
      fds[count] = {control->wake_fd(), POLLIN, 0};
      kinds[count++] = 3;
    }
    std::optional<Clock::time_point> until = drain_until ? drain_until : deadline;
    int timeout = poll_timeout(until);
    if (!status && pidfd.fd < 0) {
      timeout = timeout < 0 ? 5 : std::min(timeout, 5);  // no pidfd: look again soon
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      throw_errno(errno, "cannot wait for " + argv[0]);
    }
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (fds[k].revents == 0) {
        continue;
      }
      if (kinds[k] == 3) {
        kill_group(false);
      } else if (kinds[k] < 2) {
        auto& source = *sources[kinds[k]];
        const auto n = ::read(source.fd, buffer, sizeof(buffer));
        if (n > 0) {
          sinks[kinds[k]]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          source.reset();
        }
      }
      // The process's readiness is taken up by waitpid at the top of the loop.
    }
  }
  if (!status) {
    kill_group(result.timed_out);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
      if (errno != EINTR) {
        throw_errno(errno, "cannot wait for " + argv[0]);
      }
    }
    status = raw;
  }
  if (control && control->cancelled()) {
    throw std::system_error(ECANCELED, std::generic_category(), argv[0] + " was cancelled");
  }
  result.exit_status = exit_status_of(*status);
  return result;
}

std::optional<fs::path> find_on_search_path(std::string_view name) {
  if (name.empty()) {
    return std::nullopt;
  }
  if (name.find('/') != std::string_view::npos) {
    return executable_file(name) ? std::optional<fs::path>(name) : std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  const std::string search = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const auto end = search.find(':', start);
    const auto folder = search.substr(start, end == std::string::npos ? end : end - start);
    const auto candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / name;
    if (executable_file(candidate)) {
      return candidate;
    }
    if (end == std::string::npos) {
      return std::nullopt;
    }
    start = end + 1;
  }
}

void launch_detached(const fs::path& program, const std::vector<std::string>& argv) {
  // Everything the children use is made before the fork: between fork and exec only
  // async-signal-safe calls are allowed in a process with threads.
  const std::string path = program.string();
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_device.fd < 0) {
    throw_errno(errno, "cannot open /dev/null");
  }
  // Carries the exec's error number; closed by a successful exec.
  Pipe exec_error;
  sigset_t no_signals;
  sigemptyset(&no_signals);

  const pid_t child = ::fork();
  if (child < 0) {
    throw_errno(errno, "cannot start " + path);
  }
  if (child == 0) {
    // A session of its own, and a grandchild that init adopts once this child has gone: nothing
    // the agent does later (ending its own process group, waiting for its children) touches it.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::dup2(null_device.fd, STDIN_FILENO);
      ::dup2(null_device.fd, STDOUT_FILENO);
      ::dup2(null_device.fd, STDERR_FILENO);
      ::pthread_sigmask(SIG_SETMASK, &no_signals, nullptr);
      ::execv(path.c_str(), args.data());
      const int error = errno;
      [[maybe_unused]] const auto written = ::write(exec_error.write.fd, &error, sizeof(error));
      ::_exit(127);
    }
    if (grandchild < 0) {
      const int error = errno;
      [[maybe_unused]] const auto written = ::write(exec_error.write.fd, &error, sizeof(error));
    }
    ::_exit(0);
  }
  exec_error.write.reset();
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(exec_error.read.fd, &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof(error))) {
    throw_errno(error, "cannot start " + path);
  }
}

}  // namespace quavir_agent::platform
