#include "platform/process_runner.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "async/timing.hpp"
#include "async/worker.hpp"

namespace quavir_agent::platform {
namespace fs = std::filesystem;

// The worker threads start with the first run: most runs of the program never start a process.
struct SystemProcessRunner::Workers {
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

SystemProcessRunner::SystemProcessRunner(std::size_t worker_threads)
    : workers_(std::make_unique<Workers>(worker_threads)) {}

SystemProcessRunner::~SystemProcessRunner() {
  workers_->join();
}

std::optional<fs::path> SystemProcessRunner::find_program(std::string_view name) const {
  return find_on_search_path(name);
}

async::Awaitable<async::ProcessResult> SystemProcessRunner::run(std::vector<std::string> argv,
                                                                async::ProcessOptions options) {
  // Looked up once, here, and that very file is started: a program that is not there is a start
  // failure on every platform, rather than an exit status 127 from some spawn implementations.
  const auto program = argv.empty() ? std::nullopt : find_program(argv[0]);
  if (!program) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]));
  }
  auto control = std::make_shared<ProcessControl>();
  auto job = [program = *program, argv = std::move(argv), options, control] {
    return run_process_blocking(program, argv, options, control.get());
  };
  std::optional<async::ProcessResult> result;
  std::exception_ptr failure;
  try {
    result = co_await async::run_on(workers_->pool().get_executor(), std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (async::is_cancellation(failure)) {
      control->cancel();  // the wait has ended; the process group goes too
    }
    std::rethrow_exception(failure);
  }
  co_return std::move(*result);
}

}  // namespace quavir_agent::platform
