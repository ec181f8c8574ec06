#include "platform/process_runner.hpp"

// The POSIX side of the process runner: posix_spawn, process groups, poll.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace quavir_agent::platform {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes of a killed process are still read.
constexpr auto DRAIN_GRACE = std::chrono::milliseconds(500);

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

namespace {

// The child's output pipes, when it is captured.
struct OutputPipes {
  Pipe out;
  Pipe err;
};

// Starts `program` in a process group of its own, so that ending the run ends whatever the tool
// started too; its output goes to `pipes` when given.
pid_t spawn(const fs::path& program, const std::vector<std::string>& argv, OutputPipes* pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions, pipes->out.write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes->err.write.fd, STDERR_FILENO);
  }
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
  if (pipes) {
    pipes->out.write.reset();
    pipes->err.write.reset();
  }
  return pid;
}

// A started child until its end: its output read, its time limit kept, a cancel request taken.
class ChildRun {
 public:
  ChildRun(pid_t pid, std::string name, OutputPipes* pipes,
           std::optional<Clock::time_point> deadline, ProcessControl* control)
      : pid_(pid),
        name_(std::move(name)),
        deadline_(deadline),
        control_(control),
        pidfd_(open_pidfd(pid)),
        sources_{pipes ? &pipes->out.read : nullptr, pipes ? &pipes->err.read : nullptr} {}

  // Runs until the process has ended and its pipes are drained. After a kill the pipes get a
  // short grace period: a grandchild that escaped the group may hold them open for ever.
  void pump() {
    while (!status_ || pipes_open()) {
      if (!status_) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
          status_ = raw;
          continue;
        }
      }
      const auto now = Clock::now();
      if (drain_until_ && now >= *drain_until_) {
        break;
      }
      if (!drain_until_ && deadline_ && now >= *deadline_) {
        kill_group(true);
        continue;
      }
      wait_and_read();
    }
  }

  // The outcome, once the process has ended (it is killed first when it has not); throws when
  // the run was cancelled.
  async::ProcessResult reap() {
    if (!status_) {
      kill_group(result_.timed_out);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0) {
        if (errno != EINTR) {
          throw_errno(errno, "cannot wait for " + name_);
        }
      }
      status_ = raw;
    }
    if (control_ && control_->cancelled()) {
      throw std::system_error(ECANCELED, std::generic_category(), name_ + " was cancelled");
    }
    result_.exit_status = exit_status_of(*status_);
    return std::move(result_);
  }

 private:
  enum Kind { OUTPUT, ERROR_OUTPUT, PROCESS, CANCEL };

  bool pipes_open() const {
    return (sources_[0] && sources_[0]->fd >= 0) || (sources_[1] && sources_[1]->fd >= 0);
  }

  void kill_group(bool timed_out) {
    if (!drain_until_) {
      ::kill(-pid_, SIGKILL);
      drain_until_ = Clock::now() + DRAIN_GRACE;
      result_.timed_out = timed_out;
    }
  }

  // One wait for output, the process's end, the time limit or a cancel request, and what it
  // brought.
  void wait_and_read() {
    pollfd fds[4];
    Kind kinds[4];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (sources_[i] && sources_[i]->fd >= 0) {
        fds[count] = {sources_[i]->fd, POLLIN, 0};
        kinds[count++] = i == 0 ? OUTPUT : ERROR_OUTPUT;
      }
    }
    if (!status_ && pidfd_.fd >= 0) {
      fds[count] = {pidfd_.fd, POLLIN, 0};
      kinds[count++] = PROCESS;
    }
    if (control_ && !drain_until_) {
      fds[count] = {control_->wake_fd(), POLLIN, 0};
      kinds[count++] = CANCEL;
    }
    int timeout = poll_timeout(drain_until_ ? drain_until_ : deadline_);
    if (!status_ && pidfd_.fd < 0) {
      timeout = timeout < 0 ? 5 : std::min(timeout, 5);  // no pidfd: look again soon
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      throw_errno(errno, "cannot wait for " + name_);
    }
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (fds[k].revents == 0) {
        continue;
      }
      if (kinds[k] == CANCEL) {
        kill_group(false);
      } else if (kinds[k] != PROCESS) {
        read_from(kinds[k]);
      }
      // The process's readiness is taken up by waitpid in pump().
    }
  }

  void read_from(Kind kind) {
    auto& source = *sources_[kind];
    char buffer[4096];
    const auto n = ::read(source.fd, buffer, sizeof(buffer));
    if (n > 0) {
      (kind == OUTPUT ? result_.output : result_.error_output)
          .append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      source.reset();
    }
  }

  pid_t pid_;
  std::string name_;
  std::optional<Clock::time_point> deadline_;
  ProcessControl* control_;
  Fd pidfd_;
  Fd* sources_[2];
  async::ProcessResult result_;
  std::optional<int> status_;
  std::optional<Clock::time_point> drain_until_;  // set once the group is killed
};

}  // namespace

async::ProcessResult run_process_blocking(const fs::path& program,
                                          const std::vector<std::string>& argv,
                                          const async::ProcessOptions& options,
                                          ProcessControl* control) {
  if (argv.empty()) {
    throw std::invalid_argument("no program to run");
  }
  std::optional<Clock::time_point> deadline;
  if (options.timeout) {
    deadline = Clock::now() + std::chrono::ceil<Clock::duration>(*options.timeout);
  }
  std::optional<OutputPipes> pipes;
  if (options.capture_output) {
    pipes.emplace();
  }
  OutputPipes* captured = pipes ? &*pipes : nullptr;
  ChildRun child(spawn(program, argv, captured), argv[0], captured, deadline, control);
  child.pump();
  return child.reap();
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

namespace {

// What the launcher's helper says of the program: how it could not start, or how it ended within
// the watch. Nothing at all: it started and was still running at the watch's end.
struct LaunchMessage {
  enum Kind : int { exec_failed = 1, exited = 2, signalled = 3, still_running = 4 };
  int kind = 0;
  int value = 0;
};

// Forks a helper that starts `program` in a session of its own as a grandchild, which init adopts
// once the helper has gone: nothing the agent does later (ending its own process group, waiting
// for its children) touches it. The helper watches it for `watch_ms`, writes what it saw into
// `pipe` and ends; the caller reaps the helper. Returns the helper's pid.
//
// With `late_s`, a program still running after `watch_ms` is said to be so, and then waited for
// up to `late_s` more seconds (the helper blocked in waitpid, ended by its alarm), and its end
// written too when it comes within them.
pid_t start_detached(const fs::path& program, const std::vector<std::string>& argv, Pipe& pipe,
                     int watch_ms, unsigned late_s = 0) {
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
  sigset_t no_signals;
  sigemptyset(&no_signals);
  const int write_fd = pipe.write.fd;

  const pid_t helper = ::fork();
  if (helper < 0) {
    throw_errno(errno, "cannot start " + path);
  }
  if (helper != 0) {
    pipe.write.reset();
    return helper;
  }
  ::setsid();
  const pid_t grandchild = ::fork();
  if (grandchild == 0) {
    ::dup2(null_device.fd, STDIN_FILENO);
    ::dup2(null_device.fd, STDOUT_FILENO);
    ::dup2(null_device.fd, STDERR_FILENO);
    ::pthread_sigmask(SIG_SETMASK, &no_signals, nullptr);
    ::execv(path.c_str(), args.data());
    const LaunchMessage failed{LaunchMessage::exec_failed, errno};
    [[maybe_unused]] const auto written = ::write(write_fd, &failed, sizeof(failed));
    ::_exit(127);
  }
  if (grandchild < 0) {
    const LaunchMessage failed{LaunchMessage::exec_failed, errno};
    [[maybe_unused]] const auto written = ::write(write_fd, &failed, sizeof(failed));
    ::_exit(0);
  }
  const auto say_end = [write_fd](int status) {
    const LaunchMessage ended = WIFEXITED(status)
                                    ? LaunchMessage{LaunchMessage::exited, WEXITSTATUS(status)}
                                    : LaunchMessage{LaunchMessage::signalled, WTERMSIG(status)};
    [[maybe_unused]] const auto written = ::write(write_fd, &ended, sizeof(ended));
    ::_exit(0);
  };
  const timespec step{0, 20 * 1000 * 1000};
  for (int waited = 0; waited < watch_ms; waited += 20) {
    int status = 0;
    if (::waitpid(grandchild, &status, WNOHANG) == grandchild) {
      say_end(status);
    }
    ::nanosleep(&step, nullptr);
  }
  if (late_s > 0) {
    const LaunchMessage running{LaunchMessage::still_running, 0};
    [[maybe_unused]] const auto written = ::write(write_fd, &running, sizeof(running));
    struct sigaction end_on_alarm {};
    end_on_alarm.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &end_on_alarm, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    ::alarm(late_s);
    int status = 0;
    pid_t ended = -1;
    while ((ended = ::waitpid(grandchild, &status, 0)) < 0 && errno == EINTR) {
    }
    if (ended == grandchild) {
      say_end(status);
    }
  }
  ::_exit(0);
}

void reap(pid_t helper) {
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void launch_detached(const fs::path& program, const std::vector<std::string>& argv) {
  Pipe pipe;
  const pid_t helper = start_detached(program, argv, pipe, 0);
  LaunchMessage message;
  ssize_t got = 0;
  while ((got = ::read(pipe.read.fd, &message, sizeof(message))) < 0 && errno == EINTR) {
  }
  reap(helper);
  if (got == static_cast<ssize_t>(sizeof(message)) && message.kind == LaunchMessage::exec_failed) {
    throw_errno(message.value, "cannot start " + program.string());
  }
}

namespace {

// The helper of a watched launch: killed (the program it watches stays) and reaped when the
// watch is over or given up, on every path.
struct Helper {
  pid_t pid = -1;
  explicit Helper(pid_t p) : pid(p) {}
  Helper(Helper&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
  Helper& operator=(Helper&&) = delete;
  ~Helper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      reap(pid);
    }
  }
};

// The helper's next message; none when it ended without one (the watch is over).
async::Awaitable<std::optional<LaunchMessage>> next_message(
    asio::posix::stream_descriptor& reader) {
  LaunchMessage message;
  boost::system::error_code ec;
  const auto got = co_await asio::async_read(reader, asio::buffer(&message, sizeof(message)),
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) {
    throw boost::system::system_error(ec);
  }
  if (got != sizeof(message)) {
    co_return std::nullopt;
  }
  co_return message;
}

// Why the program failed, as its end message says; none when it succeeded.
std::optional<std::string> failure_of(const fs::path& program, const LaunchMessage& message) {
  switch (message.kind) {
    case LaunchMessage::exec_failed:
      return "cannot start " + program.string() + ": " +
             std::error_code(message.value, std::generic_category()).message();
    case LaunchMessage::exited:
      if (message.value == 0) {
        return std::nullopt;
      }
      return program.filename().string() + " exited with status " + std::to_string(message.value);
    case LaunchMessage::signalled:
      return program.filename().string() + " was ended by signal " + std::to_string(message.value);
    default:
      return std::nullopt;
  }
}

// `helper` lives as long as the watch: it is killed and reaped when the watch ends or goes.
async::Awaitable<std::optional<std::string>> watch_later(asio::posix::stream_descriptor reader,
                                                         [[maybe_unused]] Helper helper,
                                                         fs::path program) {
  async::detail::ExternalWork outside;
  const auto message = co_await next_message(reader);
  co_return message ? failure_of(program, *message) : std::nullopt;
}

}  // namespace

async::Awaitable<WatchedLaunch> launch_watched(fs::path program, std::vector<std::string> argv,
                                               async::Seconds watch, async::Seconds late_watch) {
  Pipe pipe;
  Helper helper(start_detached(program, argv, pipe,
                               static_cast<int>(std::max(0.0, watch.count()) * 1000.0),
                               static_cast<unsigned>(std::max(0.0, late_watch.count()))));
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, pipe.read.fd);
  pipe.read.fd = -1;  // the reader owns it now
  std::optional<LaunchMessage> message;
  {
    // The helper works in real time: a test on virtual time waits for it.
    async::detail::ExternalWork outside;
    message = co_await next_message(reader);
  }
  WatchedLaunch launch;
  if (message && message->kind == LaunchMessage::still_running) {
    launch.later = watch_later(std::move(reader), std::move(helper), std::move(program));
  } else if (message) {
    launch.failure = failure_of(program, *message);
  }
  co_return launch;
}

}  // namespace quavir_agent::platform
