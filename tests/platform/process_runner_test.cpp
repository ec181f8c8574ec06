/*
 * Runs real programs through SystemProcessRunner and checks exit status, output, time limits,
 * cancellation and lookup on the search path. The run helper drives a run to its end on the test's
 * own loop; the cancellation test spawns a task instead, since it must act while the program runs.
 * Two tests put a number made with the test's pid into a sleep's command line and search /proc for
 * it, to see whether a process was left behind.
 */
#include "platform/process_runner.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::platform {
namespace {

using testing::VirtualLoop;

// Blocks until the run has ended and passes its exception on, which the test of a missing program
// needs. Without options the defaults of ProcessOptions apply, and the test of the arguments
// relies on these capturing the output.
async::ProcessResult run(VirtualLoop& loop, SystemProcessRunner& runner,
                         std::vector<std::string> argv, async::ProcessOptions options = {}) {
  return loop.run(runner.run(std::move(argv), options));
}

TEST(ProcessRunner, ExitStatusAndCapturedOutput) {
  VirtualLoop loop;
  SystemProcessRunner runner;
  const auto result = run(loop, runner, {"sh", "-c", "printf out; printf err >&2; exit 3"},
                          {true, async::Seconds(10.0)});
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.output, "out");
  EXPECT_EQ(result.error_output, "err");
  EXPECT_FALSE(result.timed_out);
}

TEST(ProcessRunner, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  VirtualLoop loop;
  SystemProcessRunner runner;
  // printf uses its format again for each argument left, so three arguments give three pieces,
  // each closed by a bar. A shell would have expanded $HOME and cut the text at the semicolon.
  const auto result = run(loop, runner, {"printf", "%s|", "$HOME; rm -rf x", "a b", "*"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "$HOME; rm -rf x|a b|*|");
}

TEST(ProcessRunner, TimeOutEndsTheProcess) {
  VirtualLoop loop;
  SystemProcessRunner runner;
  for (bool capture : {true, false}) {
    const auto result = run(loop, runner, {"sleep", "30"}, {capture, async::Seconds(0.2)});
    EXPECT_TRUE(result.timed_out) << capture;
    // Ended by SIGKILL, signal 9, and reported as a shell does: 128 + 9 = 137.
    EXPECT_EQ(result.exit_status, 128 + 9) << capture;
  }
}

// True while a process whose command line holds `marker` exists.
bool process_with(const std::string& marker) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates the arguments with NUL bytes; with blanks instead, sleep and its number
    // read as one text.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // The shell that starts the sleep has the marker in its own command line too, so only a line
    // that begins with sleep counts.
    if (cmdline.find(marker) != std::string::npos && cmdline.find("sleep") == 0) {
      return true;
    }
  }
  return false;
}

TEST(ProcessRunner, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
  VirtualLoop loop;
  SystemProcessRunner runner;
  // The tool starts a grandchild that keeps its output open, then waits itself.
  const auto marker = "4242" + std::to_string(::getpid());
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(loop, runner, {"sh", "-c", "sleep " + marker + " & printf early; wait"},
                          {true, async::Seconds(0.3)});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.output, "early");
  EXPECT_LT(took, std::chrono::seconds(3));  // the time limit, the drain's grace, and slack
  EXPECT_FALSE(process_with(marker));        // the whole group was ended
}

TEST(ProcessRunner, CancelledRunEndsAtOnceAndLeavesNoProcess) {
  VirtualLoop loop;
  const auto marker = "4343" + std::to_string(::getpid());
  {
    SystemProcessRunner runner;
    std::optional<async::Task::Result> ended;
    auto task = loop.spawn(
        [](SystemProcessRunner& r, std::string m) -> async::Awaitable<void> {
          // The trailing true keeps the shell from replacing itself with sleep, so the sleep is a
          // process of its own below the shell.
          std::vector<std::string> argv{"sh", "-c", "sleep " + m + "; true"};
          co_await r.run(std::move(argv), {true, std::nullopt});
        }(runner, marker),
        [&](const async::Task::Result& r) { ended = r; });
    // Up to 200 rounds of 10 ms, about 2 s of real time, for the sleep to appear; a cancel before
    // that would not show that a running program is ended.
    for (int i = 0; i < 200 && !process_with(marker); ++i) {
      loop.run_until([] { return true; });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(process_with(marker));
    task.cancel();
    loop.run_ready();
    ASSERT_TRUE(ended.has_value());  // at once: the wait does not wait for the process
    EXPECT_EQ(ended->outcome, async::Task::Outcome::cancelled);
  }  // the runner's end waits for its worker, which the killed group releases promptly
  EXPECT_FALSE(process_with(marker));
}

TEST(ProcessRunner, MissingProgramCannotStart) {
  VirtualLoop loop;
  SystemProcessRunner runner;
  EXPECT_THROW(run(loop, runner, {"/nonexistent/quavir-no-such-tool"}), std::system_error);
}

TEST(ProcessRunner, ProgramsAreFoundOnTheSearchPath) {
  SystemProcessRunner runner;
  const auto sh = runner.find_program("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(sh->filename(), "sh");
  EXPECT_EQ(runner.find_program("quavir-no-such-tool"), std::nullopt);
  EXPECT_EQ(runner.find_program(sh->string()), sh);
  testing::TempDir dir;
  testing::write_file(dir / "data.txt", "not a program");
  ::chmod((dir / "data.txt").c_str(), 0644);
  EXPECT_EQ(runner.find_program((dir / "data.txt").string()), std::nullopt);
  EXPECT_EQ(runner.find_program(""), std::nullopt);
}

TEST(ProcessRunner, InheritedOutputIsNotCaptured) {
  VirtualLoop loop;
  SystemProcessRunner runner;
  const auto result = run(loop, runner, {"true"}, {false, std::nullopt});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "");
}

}  // namespace
}  // namespace quavir_agent::platform
