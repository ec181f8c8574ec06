/*
 * Stands in for starting programs: a run is logged with the loop's time, then throws, answers
 * through a function the test supplies, or yields a default result. Tests set the public fields
 * beforehand and read the log afterwards.
 */
#pragma once

// A scriptable stand-in for the process runner.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "async/process.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::testing {

/// A process runner that knows some programs and records every run instead of starting it.
class FakeProcessRunner final : public async::ProcessRunner {
 public:
  struct Run {
    std::vector<std::string> argv;
    bool captured;
    std::optional<double> timeout;
    double at;
  };

  std::map<std::string, std::filesystem::path> programs;
  std::vector<Run> runs;
  std::optional<std::string> start_failure;
  std::function<async::ProcessResult(const std::vector<std::string>&)> answer;

  // Looks only in the programs map; run() does not consult it, so a program missing here can still
  // be run.
  std::optional<std::filesystem::path> find_program(std::string_view name) const override {
    auto it = programs.find(std::string(name));
    return it == programs.end() ? std::nullopt : std::optional(it->second);
  }
  async::Awaitable<async::ProcessResult> run(std::vector<std::string> argv,
                                             async::ProcessOptions options) override {
    // Logged before the failure check, so a refused start is in the log too. argv is copied, not
    // moved, because answer reads it below.
    runs.push_back({argv, options.capture_output,
                    options.timeout ? std::optional(options.timeout->count()) : std::nullopt,
                    seconds_of(async::monotonic())});
    if (start_failure) {
      throw std::runtime_error(*start_failure);
    }
    co_return answer ? answer(argv) : async::ProcessResult{};
  }
};

}  // namespace quavir_agent::testing
