#include "platform/process_runner.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "async/worker.hpp"

extern char** environ;

namespace quavir_agent::platform {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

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

struct Pipe {
  Fd read;
  Fd write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw_errno(errno, "pipe");
    }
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

async::ProcessResult run_process_blocking(const std::vector<std::string>& argv,
                                          const async::ProcessOptions& options) {
  if (argv.empty()) {
    throw std::invalid_argument("no program to run");
  }
  std::optional<Clock::time_point> deadline;
  if (options.timeout_seconds) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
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
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw_errno(spawned, "cannot start " + argv[0]);
  }

  async::ProcessResult result;
  bool killed = false;
  auto kill_child = [&] {
    if (!killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      result.timed_out = true;
    }
  };

  if (options.capture_output) {
    out_pipe->write.reset();
    err_pipe->write.reset();
    Fd* sources[2] = {&out_pipe->read, &err_pipe->read};
    std::string* sinks[2] = {&result.output, &result.error_output};
    char buffer[4096];
    while (sources[0]->fd >= 0 || sources[1]->fd >= 0) {
      pollfd fds[2];
      nfds_t count = 0;
      int index[2];
      for (int i = 0; i < 2; ++i) {
        if (sources[i]->fd >= 0) {
          fds[count] = {sources[i]->fd, POLLIN, 0};
          index[count++] = i;
        }
      }
      const int ready = ::poll(fds, count, killed ? -1 : poll_timeout(deadline));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready == 0) {
        kill_child();
        continue;
      }
      for (nfds_t k = 0; k < count; ++k) {
        if (fds[k].revents == 0) {
          continue;
        }
        const auto n = ::read(fds[k].fd, buffer, sizeof(buffer));
        if (n > 0) {
          sinks[index[k]]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          sources[index[k]]->reset();
        }
      }
    }
  }

  // Wait for the end, ending the child when the time-out passes first.
  if (deadline && !killed) {
    Fd pidfd(open_pidfd(pid));
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.exit_status = exit_status_of(status);
        return result;
      }
      if (Clock::now() >= *deadline) {
        kill_child();
        break;
      }
      if (pidfd.fd >= 0) {
        pollfd p{pidfd.fd, POLLIN, 0};
        ::poll(&p, 1, poll_timeout(deadline));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw_errno(errno, "cannot wait for " + argv[0]);
    }
  }
  result.exit_status = exit_status_of(status);
  return result;
}

// The worker threads start with the first run: most runs of the program never start a process.
struct PosixProcessRunner::Workers {
  explicit Workers(std::size_t n) : threads(n) {}

  asio::thread_pool& pool() {
    std::call_once(started, [this] { pool_.emplace(threads); });
    return *pool_;
  }
  void join() {
    if (pool_) {
      pool_->join();
    }
  }

  std::size_t threads;
  std::once_flag started;
  std::optional<asio::thread_pool> pool_;
};

PosixProcessRunner::PosixProcessRunner(std::size_t worker_threads)
    : workers_(std::make_unique<Workers>(worker_threads)) {}

PosixProcessRunner::~PosixProcessRunner() {
  workers_->join();
}

std::optional<fs::path> PosixProcessRunner::find_program(std::string_view name) const {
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

async::Awaitable<async::ProcessResult> PosixProcessRunner::run(std::vector<std::string> argv,
                                                               async::ProcessOptions options) {
  // Looked up first: a program that is not there is a start failure on every platform, rather
  // than an exit status 127 from some spawn implementations.
  if (argv.empty() || !find_program(argv[0])) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]));
  }
  auto job = [argv = std::move(argv), options] { return run_process_blocking(argv, options); };
  co_return co_await async::run_on(workers_->pool().get_executor(), std::move(job));
}

}  // namespace quavir_agent::platform
