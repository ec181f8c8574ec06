#pragma once

#include <memory>

#include "async/process.hpp"

namespace quavir_agent::platform {

/// Runs child processes with posix_spawn (no shell), each waited for on a worker thread so that
/// the event loop never blocks.
class PosixProcessRunner final : public async::ProcessRunner {
 public:
  explicit PosixProcessRunner(std::size_t worker_threads = 2);
  ~PosixProcessRunner() override;

  std::optional<std::filesystem::path> find_program(std::string_view name) const override;
  async::Awaitable<async::ProcessResult> run(std::vector<std::string> argv,
                                             async::ProcessOptions options = {}) override;

 private:
  struct Workers;
  std::unique_ptr<Workers> workers_;
};

/// Runs `argv` and waits for it on the calling thread (what PosixProcessRunner does on a worker).
async::ProcessResult run_process_blocking(const std::vector<std::string>& argv,
                                          const async::ProcessOptions& options);

}  // namespace quavir_agent::platform
