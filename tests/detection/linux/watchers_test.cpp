// The Linux watchers against the real things: a headless PipeWire, and inotify on a character
// device made with mknod. Real time: the daemon and the kernel run outside the loop.

#include <chrono>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "async/task.hpp"
#include "detection/linux/pipewire_watcher.hpp"
#include "detection/linux/video_device_watcher.hpp"
#include "headless_pipewire.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::detection {
namespace {

namespace fs = std::filesystem;

// Runs the loop until `done`, for at most `seconds` of real time.
bool run_until(asio::io_context& loop, const std::function<bool()>& done, double seconds = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    loop.restart();
    loop.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A watcher's run() on the loop, cancelled and finished when the object goes.
class Running {
 public:
  Running(asio::io_context& loop, async::Awaitable<void> work)
      : loop_(loop), task_(async::Task::start(loop.get_executor(), std::move(work))) {}
  ~Running() {
    task_.cancel();
    run_until(loop_, [this] { return task_.done(); });
  }

 private:
  asio::io_context& loop_;
  async::Task task_;
};

class PipeWireWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { pipewire_->export_environment(); }

  std::unique_ptr<testing::HeadlessPipeWire> pipewire_ =
      std::make_unique<testing::HeadlessPipeWire>();
  asio::io_context loop_;
};

TEST_F(PipeWireWatcherTest, ARecordingIsTheMicrophoneInUseAndALevelMeterIsNot) {
  int changes = 0;
  PipeWireWatcher watcher({}, [&] { ++changes; });
  Running running(loop_, watcher.run());
  ASSERT_TRUE(run_until(loop_, [&] { return watcher.connected(); }));
  EXPECT_FALSE(watcher.microphone_in_use());

  auto meter = pipewire_->record("stream.monitor = true");
  auto recording = pipewire_->record();
  ASSERT_TRUE(run_until(loop_, [&] { return watcher.microphone_in_use(); }));
  recording.reset();
  // The meter still runs, and does not count.
  EXPECT_TRUE(run_until(loop_, [&] { return !watcher.microphone_in_use(); }));
  EXPECT_FALSE(watcher.camera_in_use());
  EXPECT_GT(changes, 0);
}

// An ignored recorder does not count. PipeWire tells each client its news in order, so once the
// ignoring watcher has seen a later, counted recording come and go, it has also seen the ignored
// one running (which the plain watcher saw before the later one began).
TEST_F(PipeWireWatcherTest, IgnoredApplicationsDoNotCount) {
  PipeWireWatcher plain({}, [] {});
  PipeWireWatcher ignoring({"Quiet-Recorder"}, [] {});
  Running running_plain(loop_, plain.run());
  Running running_ignoring(loop_, ignoring.run());
  ASSERT_TRUE(run_until(loop_, [&] { return plain.connected() && ignoring.connected(); }));
  auto quiet = pipewire_->record("application.name = quiet-recorder");
  ASSERT_TRUE(run_until(loop_, [&] { return plain.microphone_in_use(); }));
  auto counted = pipewire_->record();
  ASSERT_TRUE(run_until(loop_, [&] { return ignoring.microphone_in_use(); }));
  counted.reset();
  EXPECT_TRUE(run_until(loop_, [&] { return !ignoring.microphone_in_use(); }));
  EXPECT_TRUE(plain.microphone_in_use());  // the quiet recorder still runs
}

// The daemon goes away while a recording runs: free at once; when it is back, the watcher finds
// it again by itself.
TEST_F(PipeWireWatcherTest, LostDaemonReadsFreeAndIsFoundAgain) {
  PipeWireWatcher watcher({}, [] {});
  Running running(loop_, watcher.run());
  ASSERT_TRUE(run_until(loop_, [&] { return watcher.connected(); }));
  auto recording = pipewire_->record();
  ASSERT_TRUE(run_until(loop_, [&] { return watcher.microphone_in_use(); }));

  const auto runtime_dir = pipewire_->runtime_dir();
  recording.reset();
  pipewire_.reset();
  ASSERT_TRUE(run_until(loop_, [&] { return !watcher.connected(); }));
  EXPECT_FALSE(watcher.microphone_in_use());

  pipewire_ = std::make_unique<testing::HeadlessPipeWire>(runtime_dir);
  ASSERT_TRUE(run_until(
      loop_, [&] { return watcher.connected(); }, 20.0));
  recording = pipewire_->record();
  EXPECT_TRUE(run_until(loop_, [&] { return watcher.microphone_in_use(); }));
}

class VideoDeviceWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "dev");
    fs::create_directories(dir_ / "proc/4242/fd");
    testing::write_file(dir_ / "proc/4242/comm", "meeting\n");
    make_device("video0");
  }
  void make_device(const std::string& name) {
    // A character device like /dev/null: opening it is what inotify reports.
    ASSERT_EQ(::mknod((dir_ / "dev" / name).c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  }
  // The fake process takes the device (or lets it go), and opens and closes the node, as the
  // kernel would report of it.
  void hold(const std::string& name, bool held) {
    const auto link = dir_ / "proc/4242/fd/3";
    fs::remove(link);
    if (held) {
      fs::create_symlink(dir_ / "dev" / name, link);
    }
    const int fd = ::open((dir_ / "dev" / name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  VideoDeviceWatcher::Options options() const {
    return {dir_ / "dev", dir_ / "proc", {}, async::Seconds(0.05)};
  }

  testing::TempDir dir_;
  asio::io_context loop_;
};

TEST_F(VideoDeviceWatcherTest, OpensAreLookedIntoAndNewDevicesWatched) {
  int changes = 0;
  VideoDeviceWatcher watcher(options(), [&] { ++changes; });
  Running running(loop_, watcher.run());
  run_until(
      loop_, [] { return false; }, 0.1);
  EXPECT_FALSE(watcher.camera_in_use());

  hold("video0", true);
  ASSERT_TRUE(run_until(loop_, [&] { return watcher.camera_in_use(); }));
  EXPECT_EQ(watcher.applications(), std::vector<std::string>{"meeting"});  // names its holder
  hold("video0", false);
  ASSERT_TRUE(run_until(loop_, [&] { return !watcher.camera_in_use(); }));
  EXPECT_TRUE(watcher.applications().empty());
  EXPECT_EQ(changes, 2);

  make_device("video1");  // plugged in while the watcher runs
  run_until(
      loop_, [] { return false; }, 0.1);
  hold("video1", true);
  EXPECT_TRUE(run_until(loop_, [&] { return watcher.camera_in_use(); }));
}

TEST_F(VideoDeviceWatcherTest, ACameraAlreadyHeldAtStartIsSeen) {
  fs::create_symlink(dir_ / "dev/video0", dir_ / "proc/4242/fd/3");
  auto ignoring = options();
  ignoring.ignored = {"meeting"};
  VideoDeviceWatcher watcher(options(), [] {});
  VideoDeviceWatcher ignored(ignoring, [] {});
  Running running(loop_, watcher.run());
  Running running_ignored(loop_, ignored.run());
  EXPECT_TRUE(run_until(loop_, [&] { return watcher.camera_in_use(); }));
  EXPECT_FALSE(ignored.camera_in_use());
  EXPECT_TRUE(ignored.applications().empty());
}

}  // namespace
}  // namespace quavir_agent::detection
