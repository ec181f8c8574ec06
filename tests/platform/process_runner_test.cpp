#include "platform/process_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::platform {
namespace {

using testing::VirtualLoop;

async::ProcessResult run(VirtualLoop& loop, PosixProcessRunner& runner,
                         std::vector<std::string> argv, async::ProcessOptions options = {}) {
  return loop.run(runner.run(std::move(argv), options));
}

TEST(ProcessRunner, ExitStatusAndCapturedOutput) {
  VirtualLoop loop;
  PosixProcessRunner runner;
  const auto result =
      run(loop, runner, {"sh", "-c", "printf out; printf err >&2; exit 3"}, {true, 10.0});
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.output, "out");
  EXPECT_EQ(result.error_output, "err");
  EXPECT_FALSE(result.timed_out);
}

TEST(ProcessRunner, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  VirtualLoop loop;
  PosixProcessRunner runner;
  const auto result = run(loop, runner, {"printf", "%s|", "$HOME; rm -rf x", "a b", "*"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "$HOME; rm -rf x|a b|*|");
}

TEST(ProcessRunner, TimeOutEndsTheProcess) {
  VirtualLoop loop;
  PosixProcessRunner runner;
  for (bool capture : {true, false}) {
    const auto result = run(loop, runner, {"sleep", "30"}, {capture, 0.2});
    EXPECT_TRUE(result.timed_out) << capture;
    EXPECT_EQ(result.exit_status, 128 + 9) << capture;
  }
}

TEST(ProcessRunner, MissingProgramCannotStart) {
  VirtualLoop loop;
  PosixProcessRunner runner;
  EXPECT_THROW(run(loop, runner, {"/nonexistent/quavir-no-such-tool"}), std::system_error);
}

TEST(ProcessRunner, ProgramsAreFoundOnTheSearchPath) {
  PosixProcessRunner runner;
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
  PosixProcessRunner runner;
  const auto result = run(loop, runner, {"true"}, {false, std::nullopt});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "");
}

}  // namespace
}  // namespace quavir_agent::platform
