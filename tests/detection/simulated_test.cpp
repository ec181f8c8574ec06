/*
 * Checks the scripted scenarios and the detector that replays them. The scenario tests compare the
 * built steps with tables of delays, device states and labels. The replay tests run start() on a
 * virtual loop whose clock begins at 1000 s, and record the source and time of each snapshot that
 * reaches the callback. They pin down how a replay meets slow handling, zero delays, stop(), a
 * failing callback and cancellation.
 */
#include "detection/simulated.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/timing.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::detection {
namespace {

using async::Awaitable;
using async::Pending;
using testing::VirtualLoop;

struct Delivery {
  std::string source;
  double at;
};

// Notes each snapshot with its time; the handling itself takes `handling` seconds.
DetectionCallback recording(std::vector<Delivery>& out, double handling = 0.0) {
  return [&out, handling](const domain::HardwareSnapshot& s) -> Pending {
    // Subtracting the virtual clock's starting value of 1000 makes the recorded times count from
    // the start of the test.
    out.push_back({s.source, testing::seconds_of(async::monotonic()) - 1000.0});
    if (handling <= 0.0) {
      return std::nullopt;
    }
    // Handing the sleep back as pending work makes the detector wait for it before it begins the
    // next step's delay.
    return async::sleep(async::Seconds(handling));
  };
}

std::vector<std::string> sources(const std::vector<Delivery>& d) {
  std::vector<std::string> s;
  for (const auto& x : d) {
    s.push_back(x.source);
  }
  return s;
}

TEST(Scenarios, StepsOfEachScenario) {
  struct Row {
    double delay;
    bool camera;
    bool microphone;
    std::string source;
    std::string label;
  };
  // Each delay counts from the previous step and not from the start of the replay.
  const std::pair<const char*, std::vector<Row>> cases[] = {
      {"default",
       {{0.0, false, false, "sim:init", "initial free"},
        {0.3, false, true, "sim:meeting-start", "busy on microphone"},
        {0.3, false, false, "sim:meeting-end", "free on meeting end"}}},
      {"bounce",
       {{0.0, false, false, "sim:init", "initial free"},
        {0.2, false, true, "sim:join-call", "busy on mic"},
        {0.2, false, false, "sim:mute-end", "free"},
        {0.2, true, true, "sim:camera-on", "busy on camera and mic"},
        {0.2, false, false, "sim:end-call", "free again"}}},
      {"camera-only",
       {{0.0, false, false, "sim:init", "initial free"},
        {0.2, true, false, "sim:camera-only", "busy on camera"},
        {0.2, false, false, "sim:camera-off", "free"}}},
  };
  for (const auto& [name, rows] : cases) {
    const auto steps = build_simulation_steps(name, 1.0);
    ASSERT_EQ(steps.size(), rows.size()) << name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(std::string(name) + " step " + std::to_string(i + 1));
      EXPECT_DOUBLE_EQ(steps[i].delay.count(), rows[i].delay);
      EXPECT_EQ(steps[i].snapshot.camera_in_use, rows[i].camera);
      EXPECT_EQ(steps[i].snapshot.microphone_in_use, rows[i].microphone);
      EXPECT_EQ(steps[i].snapshot.source, rows[i].source);
      EXPECT_EQ(steps[i].label, rows[i].label);
    }
  }
}

TEST(Scenarios, UnknownNamesGiveTheDefaultScenario) {
  // Names must match exactly, including case. "CAMERA-ONLY" would also give three steps, so it is
  // the source of the second step that shows the default scenario was chosen.
  for (const char* name : {"Bounce", "CAMERA-ONLY", "", "default", "nonsense"}) {
    const auto steps = build_simulation_steps(name);
    ASSERT_EQ(steps.size(), 3u) << name;
    EXPECT_EQ(steps[1].snapshot.source, "sim:meeting-start") << name;
  }
}

TEST(Scenarios, DelaysAreScaledOnceAndNeverNegative) {
  // The default delays 0, 0.3 and 0.3 times 2.5 give 0, 0.75 and 0.75. A scale of -1 would give
  // -0.3 and is raised to 0.
  const std::pair<double, std::vector<double>> cases[] = {
      {2.5, {0.0, 0.75, 0.75}},
      {0.0, {0.0, 0.0, 0.0}},
      {-1.0, {0.0, 0.0, 0.0}},
  };
  for (const auto& [scale, delays] : cases) {
    const auto steps = build_simulation_steps("default", scale);
    for (std::size_t i = 0; i < delays.size(); ++i) {
      EXPECT_DOUBLE_EQ(steps[i].delay.count(), delays[i]) << "scale " << scale;
      EXPECT_GE(steps[i].delay.count(), 0.0);
    }
  }
}

TEST(SimulatedDetector, BounceDeliversFiveSnapshotsEachAfterThePreviousHandling) {
  VirtualLoop loop;
  SimulatedHardwareDetector detector(build_simulation_steps("bounce", 1.0));
  std::vector<Delivery> got;
  // Each handling takes 1 s; the next step's 0.2 s delay starts only after it.
  loop.run(detector.start(recording(got, 1.0)));
  ASSERT_EQ(got.size(), 5u);
  // Handling of step 1 ends at 1.0 and the 0.2 s delay puts step 2 at 1.2; that ends at 2.2, so
  // step 3 comes at 2.4. The last step starts at 4.8 and start() returns only when its handling is
  // done, at 5.8.
  const double expected[] = {0.0, 1.2, 2.4, 3.6, 4.8};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].at, expected[i], 1e-9) << i;
  }
  EXPECT_NEAR(loop.now() - 1000.0, 5.8, 1e-9);
}

TEST(SimulatedDetector, ZeroDelaysDeliverBackToBackWithoutGivingWay) {
  VirtualLoop loop;
  SimulatedHardwareDetector detector(build_simulation_steps("bounce", 0.0));
  std::vector<Delivery> got;
  // Empty means that the other task never ran, which a plain count of 0 could not tell from
  // running before the first step.
  std::optional<std::size_t> seen_by_other;
  // Both start on the loop's next turn, the replay first: it runs all five steps in its turn,
  // before the other task gets its own.
  auto replay = loop.spawn(detector.start(recording(got)));
  // The vector and the result are passed as parameters, not captured. The lambda object is gone at
  // the end of this statement, before the coroutine body runs, so captures would be left dangling.
  loop.spawn([](std::vector<Delivery>& d, std::optional<std::size_t>& seen) -> Awaitable<void> {
    seen = d.size();
    co_return;
  }(got, seen_by_other));
  loop.run_ready();
  EXPECT_TRUE(replay.done());
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(seen_by_other, 5u);
  EXPECT_DOUBLE_EQ(loop.now(), 1000.0);
}

TEST(SimulatedDetector, StopDuringADelayDeliversThatStepAndNoMore) {
  VirtualLoop loop;
  SimulatedHardwareDetector detector(build_simulation_steps("default", 1.0));
  std::vector<Delivery> got;
  auto replay = loop.spawn(detector.start(recording(got)));
  loop.advance(0.1);  // step 1 delivered, step 2's delay under way
  // stop() does not cut the delay short: step 2 still arrives at 0.3 s, and the replay ends before
  // step 3.
  loop.run(detector.stop());
  loop.advance(5.0);
  EXPECT_TRUE(replay.done());
  EXPECT_EQ(sources(got), (std::vector<std::string>{"sim:init", "sim:meeting-start"}));
  EXPECT_NEAR(got[1].at, 0.3, 1e-9);
}

TEST(SimulatedDetector, StopBeforeStartHasNoEffectAndAReplayCanBeRepeated) {
  VirtualLoop loop;
  SimulatedHardwareDetector detector(build_simulation_steps("camera-only", 1.0));
  std::vector<Delivery> got;
  // No replay is running yet, and start() does not remember this call. The second replay begins
  // again at the first step, so a run does not use up the steps.
  loop.run(detector.stop());
  loop.run(detector.start(recording(got)));
  EXPECT_EQ(got.size(), 3u);
  loop.run(detector.start(recording(got)));
  EXPECT_EQ(sources(got),
            (std::vector<std::string>{"sim:init", "sim:camera-only", "sim:camera-off", "sim:init",
                                      "sim:camera-only", "sim:camera-off"}));
}

TEST(SimulatedDetector, EmptyListReturnsAtOnce) {
  VirtualLoop loop;
  // With no steps start() finishes without calling the callback or moving the clock.
  SimulatedHardwareDetector detector({});
  int calls = 0;
  loop.run(detector.start([&](const domain::HardwareSnapshot&) -> Pending {
    ++calls;
    return std::nullopt;
  }));
  EXPECT_EQ(calls, 0);
  EXPECT_DOUBLE_EQ(loop.now(), 1000.0);
}

TEST(SimulatedDetector, CallbackFailureEndsTheReplay) {
  VirtualLoop loop;
  SimulatedHardwareDetector detector(build_simulation_steps("default", 1.0));
  std::vector<std::string> got;
  DetectionCallback failing_at_step_two = [&](const domain::HardwareSnapshot& s) -> Pending {
    got.push_back(s.source);
    if (s.source == "sim:meeting-start") {
      throw std::runtime_error("consumer failed");
    }
    return std::nullopt;
  };
  // The callback's exception comes out of start() itself. Advancing the clock afterwards shows
  // that no third step is left waiting on a timer.
  EXPECT_THROW(loop.run(detector.start(failing_at_step_two)), std::runtime_error);
  loop.advance(5.0);
  EXPECT_EQ(got, (std::vector<std::string>{"sim:init", "sim:meeting-start"}));
}

TEST(SimulatedDetector, FailureOfPendingWorkEndsTheReplay) {
  VirtualLoop loop;
  SimulatedHardwareDetector detector(build_simulation_steps("default", 1.0));
  int calls = 0;
  DetectionCallback failing_later = [&](const domain::HardwareSnapshot&) -> Pending {
    ++calls;
    // The lambda captures nothing, so the coroutine it returns can safely outlive it.
    return Pending([]() -> Awaitable<void> {
      co_await async::sleep(async::Seconds(0.1));
      throw std::runtime_error("handling failed");
    }());
  };
  EXPECT_THROW(loop.run(detector.start(failing_later)), std::runtime_error);
  // The handling fails 0.1 s after the first snapshot. The detector is still waiting for it then,
  // so step 2 is never reached.
  EXPECT_EQ(calls, 1);
}

TEST(SimulatedDetector, CancellationEndsAReplayWaitingInADelay) {
  VirtualLoop loop;
  // Scaled by 10, step 2's delay is 3 s, so after advancing 1 s the replay has delivered step 1
  // and is waiting.
  SimulatedHardwareDetector detector(build_simulation_steps("default", 10.0));
  std::vector<Delivery> got;
  async::Task::Result result;
  auto replay =
      loop.spawn(detector.start(recording(got)), [&](const async::Task::Result& r) { result = r; });
  loop.advance(1.0);
  replay.cancel();
  // The cancellation is carried out when the loop next runs; the clock need not reach the end of
  // the delay.
  loop.run_ready();
  EXPECT_EQ(result.outcome, async::Task::Outcome::cancelled);
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace quavir_agent::detection
