// What the running agent follows of the world on its loop, against the real kernel: the wall
// clock set (to the time it shows, which changes nothing else on the machine) and the agent's
// folder taken away.

#include "platform/watches.hpp"

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "async/task_scope.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::platform {
namespace {

// Runs the loop until `done`, for at most 5 s of real time.
bool run_until(asio::io_context& loop, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    loop.restart();
    loop.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Closes the scope on the loop.
void close(asio::io_context& loop, async::TaskScope& scope) {
  bool closed = false;
  asio::co_spawn(
      loop,
      [&]() -> async::Awaitable<void> {
        co_await scope.close();
        closed = true;
      },
      asio::detached);
  run_until(loop, [&] { return closed; });
}

TEST(Watches, AClockSetIsTold) {
  asio::io_context loop;
  async::TaskScope scope(loop.get_executor());
  int changes = 0;
  scope.spawn(watch_clock_changes([&] { ++changes; }));
  loop.restart();
  loop.poll();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (::clock_settime(CLOCK_REALTIME, &now) != 0) {
    close(loop, scope);
    GTEST_SKIP() << "this test may not set the clock: " << std::strerror(errno);
  }
  EXPECT_TRUE(run_until(loop, [&] { return changes == 1; }));
  // And again: the watch is armed anew after each.
  ::clock_gettime(CLOCK_REALTIME, &now);
  ::clock_settime(CLOCK_REALTIME, &now);
  EXPECT_TRUE(run_until(loop, [&] { return changes == 2; }));
  close(loop, scope);
}

// The watched entries, the folder itself and a folder above it, removed or moved: told each time,
// also after the folder was made again; other entries coming and going are not.
TEST(Watches, TheFolderOrAWatchedEntryRemovedIsTold) {
  testing::TempDir dir;
  const auto folder = dir / "agent";
  std::filesystem::create_directory(folder);
  testing::write_file(folder / "agent.lock", "1\n");
  asio::io_context loop;
  async::TaskScope scope(loop.get_executor());
  int removals = 0;
  scope.spawn(watch_removals(folder, {"agent.lock", "agent.sock"}, [&]() -> async::Awaitable<void> {
    ++removals;
    std::filesystem::create_directories(folder);  // as the agent does
    co_return;
  }));
  loop.restart();
  loop.poll();
  testing::write_file(folder / "other", "x");
  std::filesystem::remove(folder / "other");
  std::filesystem::remove(folder / "agent.lock");
  EXPECT_TRUE(run_until(loop, [&] { return removals == 1; }));
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(run_until(loop, [&] { return removals >= 2; }));
  const int after_folder = removals;
  testing::write_file(folder / "agent.sock", "");
  loop.restart();
  loop.poll();
  std::filesystem::remove(folder / "agent.sock");  // in the folder made again
  EXPECT_TRUE(run_until(loop, [&] { return removals == after_folder + 1; }));
  std::filesystem::rename(dir / "agent", dir / "moved");  // as a folder above it would take it
  EXPECT_TRUE(run_until(loop, [&] { return removals >= after_folder + 2; }));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  close(loop, scope);
}

}  // namespace
}  // namespace quavir_agent::platform
