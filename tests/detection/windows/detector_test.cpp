/*
 * Checks the Windows detector against an in-memory registry and a loop with virtual time. The scan
 * tests build application keys, call the scan or the snapshot function directly and compare the
 * answer, several also checking that no key handle stays open. The fixture tests run the whole
 * detector as a task: a callback records each snapshot with the loop's time, stop() is called, and
 * the loop runs on until the task is done.
 */
#include "detection/windows/detector.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "fake_registry.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::detection {
namespace {

using testing::app;
using testing::FakeKey;
using testing::FakeRegistry;

constexpr std::uint64_t STAMP = 133'800'000'000'000'000ULL;  // a FILETIME in 2025

bool in_use(FakeRegistry& registry, const char* capability = "microphone") {
  return windows::detail::_capability_in_use(registry, capability);
}

// In use means that both stamps are there as numbers, the start is not 0 and the stop is 0. A stop
// of STAMP + 10, or a missing stop, does not count.
TEST(WindowsRegistryScan, ApplicationKeys) {
  struct Case {
    const char* what;
    FakeKey key;
    bool in_use;
  };
  // The stop is first left out, then set as text. It must count like a missing stop, not like a
  // stop of 0.
  FakeKey text_stamp = app(STAMP, std::nullopt);
  text_stamp.values["LastUsedTimeStop"] = std::string("0");
  const Case cases[] = {
      {"started, not stopped", app(STAMP, 0), true},
      {"never used", app(0, 0), false},
      {"use ended", app(STAMP, STAMP + 10), false},
      {"stopped without a start", app(0, STAMP), false},
      {"start only", app(STAMP, std::nullopt), false},
      {"stop only", app(std::nullopt, 0), false},
      {"no values", app(std::nullopt, std::nullopt), false},
      {"a stamp that is not a number", text_stamp, false},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    registry.capability("microphone").add("Microsoft.SkypeApp_kzf8qxf38zg5c", c.key);
    EXPECT_EQ(in_use(registry), c.in_use) << c.what;
    EXPECT_EQ(registry.keys_left_open(), 0u) << c.what;
  }
}

TEST(WindowsRegistryScan, DesktopApplicationsUnderNonPackaged) {
  FakeRegistry registry;
  auto& microphone = registry.capability("microphone");
  microphone.add("Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe", app(STAMP, STAMP + 1));
  // Added after the sound recorder: desktop refers into the list of microphone's subkeys, and a
  // further microphone.add could move it. Its stamps say in use, so the false below shows they are
  // passed over.
  auto& desktop = microphone.add("NonPackaged", app(STAMP, 0));  // its own values are never read
  desktop.add("C:#Program Files#Zoom#bin#Zoom.exe", app(STAMP, STAMP + 5));
  EXPECT_FALSE(in_use(registry));
  desktop.add("C:#Users#Ann#AppData#Local#Microsoft#Teams#current#Teams.exe", app(STAMP, 0));
  EXPECT_TRUE(in_use(registry));
  EXPECT_EQ(registry.keys_left_open(), 0u);
}

TEST(WindowsRegistryScan, TheScanGoesOnAfterNonPackagedAndStopsAtTheFirstInUse) {
  FakeRegistry registry;
  auto& webcam = registry.capability("webcam");
  webcam.add("NonPackaged").add("C:#Tools#obs64.exe", app(STAMP, STAMP + 1));
  webcam.add("Microsoft.WindowsCamera_8wekyb3d8bbwe", app(STAMP, 0));
  webcam.add("Later.App_1", app(STAMP, 0));
  EXPECT_TRUE(in_use(registry, "webcam"));
  // Paths are noted in the order of opening. With the camera last, Later.App_1 was not opened.
  EXPECT_EQ(registry.opened_paths.back(), "Microsoft.WindowsCamera_8wekyb3d8bbwe");
  EXPECT_EQ(registry.keys_left_open(), 0u);
}

// The fake registry ignores letter case when it opens a key, so the scan's own comparison is
// tested here: nonpackaged is read as an application without stamps, and the entry in use below it
// is not reached.
TEST(WindowsRegistryScan, OnlyTheExactNameNonPackagedIsScannedAsAFolder) {
  FakeRegistry registry;
  registry.capability("microphone").add("nonpackaged").add("C:#a.exe", app(STAMP, 0));
  EXPECT_FALSE(in_use(registry));
}

// Each bad key has stamps that say in use, so reading one would give true at the first check.
TEST(WindowsRegistryScan, KeysThatCannotBeReadArePassedOver) {
  FakeRegistry registry;
  auto& microphone = registry.capability("microphone");
  auto denied = app(STAMP, 0);
  denied.access_denied = true;
  auto vanished = app(STAMP, 0);
  vanished.vanished = true;
  auto nameless = app(STAMP, 0);
  nameless.name_unreadable = true;
  microphone.add("Denied.App", denied);
  microphone.add("Vanished.App", vanished);
  microphone.add("Nameless.App", nameless);
  EXPECT_FALSE(in_use(registry));
  microphone.add("Readable.App", app(STAMP, 0));
  EXPECT_TRUE(in_use(registry));
  EXPECT_EQ(registry.keys_left_open(), 0u);
}

// No webcam key is made: opening it gives nothing, which counts as not in use rather than as a
// failure. The attempt is still the first of the recorded paths.
TEST(WindowsRegistryScan, AMissingCapabilityKeyIsNotInUse) {
  FakeRegistry registry;
  registry.capability("microphone").add("Some.App", app(STAMP, 0));
  const auto snapshot = windows::detail::_take_snapshot(registry);
  EXPECT_FALSE(snapshot.camera_in_use);
  EXPECT_TRUE(snapshot.microphone_in_use);  // still read
  EXPECT_EQ(snapshot.source, "windows:registry");
  const auto consent = std::string(windows::CONSENT_STORE);
  EXPECT_EQ(registry.opened_paths.at(0), consent + "\\webcam");
  EXPECT_EQ(registry.opened_paths.at(1), consent + "\\microphone");
}

TEST(WindowsRegistryScan, AnUnreadableSubkeyCountFailsThePollAndClosesItsKeys) {
  FakeRegistry registry;
  auto& microphone = registry.capability("microphone");
  // Its use has ended, so the scan goes on to NonPackaged; the failure there ends the poll before
  // Last.App could answer true.
  microphone.add("First.App", app(STAMP, STAMP));
  microphone.add("NonPackaged").count_failures = 1;
  microphone.add("Last.App", app(STAMP, 0));
  EXPECT_THROW(windows::detail::_take_snapshot(registry), std::system_error);
  EXPECT_EQ(registry.keys_left_open(), 0u);
  EXPECT_GE(registry.closed, 3);  // the capability, First.App, NonPackaged
}

class WindowsDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines));
    registry->capability("webcam").add("Microsoft.WindowsCamera_8wekyb3d8bbwe", app(STAMP, 0));
  }
  // The sink writes to log_lines, so logging is configured anew while that member still exists.
  void TearDown() override { log::configure_logging(log::Level::info); }

  DetectionCallback recorder() {
    return [this](const domain::HardwareSnapshot& s) -> async::Pending {
      seen.emplace_back(loop.now(), s);
      return std::nullopt;
    };
  }
  async::Task::Callback on_end() {
    return [this](const async::Task::Result& r) { ended = r; };
  }
  // stop() comes before the wait for the task, since start() goes on polling until told to end.
  // The task is done on return, so the caller may destroy the detector.
  void run_until_seen(WindowsHardwareDetector& detector, std::size_t count) {
    auto task = loop.spawn(detector.start(recorder()), on_end());
    loop.run_until([&] { return seen.size() >= count; });
    loop.run(detector.stop());
    loop.run_until([&] { return task.done(); });
  }

  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  testing::VirtualLoop loop;
  std::vector<std::pair<double, domain::HardwareSnapshot>> seen;
  std::optional<async::Task::Result> ended;
  std::ostringstream log_lines;
};

TEST_F(WindowsDetectorTest, PollsAreSpacedByThePollInterval) {
  for (const auto interval : {2.0, 5.0}) {
    // Left in place, the three snapshots of the first round would satisfy the count at once in the
    // second.
    seen.clear();
    // The round of 2 seconds passes no interval and so checks the default too.
    auto detector = interval == 2.0 ? std::make_unique<WindowsHardwareDetector>(registry)
                                    : std::make_unique<WindowsHardwareDetector>(
                                          registry, async::Seconds(interval));
    run_until_seen(*detector, 3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[1].first - seen[0].first, interval);
    EXPECT_DOUBLE_EQ(seen[2].first - seen[1].first, interval);
    EXPECT_TRUE(seen[0].second.camera_in_use);
    EXPECT_FALSE(seen[0].second.microphone_in_use);
    EXPECT_EQ(ended->outcome, async::Task::Outcome::finished);
  }
  EXPECT_EQ(registry->thread_name, "win-detect");
}

// The first poll throws at the microphone's subkey count and delivers nothing, though the camera
// was already read. That uses up the planned failure, so the poll 2 seconds later delivers the one
// snapshot.
TEST_F(WindowsDetectorTest, AFailedPollIsLoggedAndTheNextComesAfterTheInterval) {
  registry->capability("microphone").count_failures = 1;
  WindowsHardwareDetector detector(registry);
  auto task = loop.spawn(detector.start(recorder()), on_end());
  const double start = loop.now();
  loop.run_until([&] { return !seen.empty(); });
  loop.run(detector.stop());
  loop.run_until([&] { return task.done(); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_DOUBLE_EQ(seen[0].first - start, 2.0);
  EXPECT_NE(log_lines.str().find("ERROR quavir_agent.detection.windows Windows detection iteration "
                                 "failed; continuing"),
            std::string::npos);
  EXPECT_EQ(registry->keys_left_open(), 0u);
}

TEST_F(WindowsDetectorTest, StopDuringAReadDeliversItsSnapshotThenEnds) {
  WindowsHardwareDetector detector(registry);
  // Closed before the task is spawned, so the first open waits at the gate. stop() must return
  // while that read still waits, as the gate opens only afterwards; the snapshot is then delivered
  // and no second poll follows.
  registry->gate.close();
  auto task = loop.spawn(detector.start(recorder()), on_end());
  loop.run_ready();
  registry->gate.wait_for_caller();
  loop.run(detector.stop());
  registry->gate.open();
  loop.run_until([&] { return task.done(); });
  EXPECT_EQ(ended->outcome, async::Task::Outcome::finished);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace quavir_agent::detection
