/*
 * Runs the detector's polling rules against a scripted system, first one function at a time and
 * then as a whole detector on a virtual event loop. The rule tests fill in the fake's audio
 * devices and tool answers, call a poll function directly, and check its verdict, the captured log
 * text and the counts of identifier references. The loop tests spawn the detector's start() as a
 * task, let the virtual clock run until enough snapshots have come, call stop() and wait for the
 * task to end. Where timing against the worker matters, a gate in the fake holds the tool run
 * until the test opens it.
 */
#include "detection/macos/detector.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "async/timing.hpp"
#include "fake_macos.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::detection {
namespace {

using testing::FakeAudioDevice;
using testing::FakeMacOSSystem;
using testing::ToolAnswer;

// Opening a file that does not exist only leaves the stream failed, so the text comes out empty.
// Throwing here keeps that from passing as an empty tool answer, which the camera rules treat as a
// real result: no such class.
std::string sample(const std::string& name) {
  std::ifstream in(std::string(QUAVIR_DETECTION_DATA) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) {
    throw std::runtime_error("missing test data " + name);
  }
  return text.str();
}

// One input buffer makes this a capture device for the microphone rule. All devices built here
// share one identifier, so tests tell them apart by id alone.
FakeAudioDevice input(std::uint32_t id, bool running) {
  return {id, 1, running, "BuiltInMicrophoneDevice", 48000.0};
}
// With zero input buffers the plain microphone rule passes this device over, so only its
// identifier can make it count as in use.
FakeAudioDevice output(std::uint32_t id, bool running, std::string uid, double rate = 48000.0) {
  return {id, 0, running, std::move(uid), rate};
}
// Both halves are idle and have no input buffers, which keeps the microphone and meeting-app rules
// out of the result. What is left to decide is the pair of sample rates. The halves belong
// together through the shared text before the colon, and the word after it tells input from
// output.
FakeAudioDevice headset(std::uint32_t id, const std::string& half, std::optional<double> rate) {
  return {id, 0, false, "34-AB-CD-00-11-22:" + half, rate};
}

class MacOSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink writes into the fixture's own string stream, so TearDown configures logging anew
    // before that stream is destroyed.
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines));
  }
  void TearDown() override { log::configure_logging(log::Level::info); }

  // The rules are tried in order and stop at the first hit, so a later rule runs, and logs, only
  // when the earlier ones found nothing.
  bool microphone() {
    return macos::detail::_poll_microphone(system, *log) ||
           macos::detail::_poll_bt_hfp_call(system, *log) ||
           macos::detail::_poll_meeting_app_audio(system, *log);
  }
  std::string logged() const { return log_lines.str(); }

  FakeMacOSSystem system;
  log::Logger log = log::get_logger("quavir_agent.detection.macos");
  std::ostringstream log_lines;
};

TEST_F(MacOSTest, FourCharacterCodes) {
  // The first character is the most significant byte: 'g', 'l', 'o', 'b' are 67, 6C, 6F, 62.
  // Shorter names are padded with a space, as in "uid ", which ends in 20.
  EXPECT_EQ(macos::kAudioObjectPropertyScopeGlobal, 0x676C6F62U);
  EXPECT_EQ(macos::kAudioObjectPropertyScopeInput, 0x696E7074U);
  EXPECT_EQ(macos::kAudioHardwarePropertyDevices, 0x64657623U);
  EXPECT_EQ(macos::kAudioDevicePropertyDeviceIsRunningSomewhere, 0x676F6E65U);
  EXPECT_EQ(macos::kAudioDevicePropertyStreamConfiguration, 0x736C6179U);
  EXPECT_EQ(macos::kAudioDevicePropertyDeviceUID, 0x75696420U);
  EXPECT_EQ(macos::kAudioDevicePropertyNominalSampleRate, 0x6E737274U);
}

TEST_F(MacOSTest, MicrophoneRules) {
  // The fake copies a string only if its length plus the terminator fits the caller's buffer. 255
  // bytes need 256 and succeed; the variant with one more 'x' needs 257 and fails, so its
  // ZoomAudio ending is never seen.
  const std::string long_uid = std::string(246, 'x') + "ZoomAudio";  // 255 bytes: fits
  struct Case {
    const char* what;
    std::vector<FakeAudioDevice> devices;
    bool in_use;
  };
  // A headset counts only when both halves run at a call rate: 16000 with 16000 is a call, 16000
  // with 44100 is not. In the duplicate cases devices 9 and 10 share an identifier and the one
  // listed last supplies the rate, so 44100 followed by 16000 is a call and the reverse order is
  // not.
  const Case cases[] = {
      {"no devices", {}, false},
      {"an input device not running", {input(1, false)}, false},
      {"a running output-only device", {output(2, true, "BuiltInSpeakerDevice")}, false},
      {"a running input device", {output(2, true, "Spk"), input(3, true)}, true},
      {"an input device with no buffers is output-only", {{4, 0, true, "Mic", 48000.0}}, false},
      {"a running Zoom device, output only", {output(5, true, "ZoomAudioDevice")}, true},
      {"a Zoom device not running", {output(5, false, "ZoomAudioDevice")}, false},
      {"fragment in other letter case", {output(5, true, "zoomaudiodevice")}, false},
      {"Teams", {output(6, true, "MSTeamsAudioDevice_UID")}, true},
      {"Webex", {output(6, true, "com.cisco.WebexAudio.device")}, true},
      {"Cisco Spark", {output(6, true, "Cisco_Spark_Audio")}, true},
      {"255-byte identifier", {output(7, true, long_uid)}, true},
      {"256-byte identifier has none", {output(7, true, "x" + long_uid)}, false},
      {"headset at 16000 Hz", {headset(8, "input", 16000), headset(9, "output", 16000)}, true},
      {"headset at 8000 Hz", {headset(8, "input", 8000), headset(9, "output", 8000)}, true},
      {"output half back at music rate",
       {headset(8, "input", 16000), headset(9, "output", 44100)},
       false},
      {"no output half", {headset(8, "input", 16000)}, false},
      {"input at 0 Hz", {headset(8, "input", 0), headset(9, "output", 16000)}, false},
      {"input at 16000.5 Hz", {headset(8, "input", 16000.5), headset(9, "output", 16000)}, false},
      {"input without a rate",
       {headset(8, "input", std::nullopt), headset(9, "output", 16000)},
       false},
      {"the later of two equal identifiers wins",
       {headset(8, "input", 16000), headset(9, "output", 44100), headset(10, "output", 16000)},
       true},
      {"…either way",
       {headset(8, "input", 16000), headset(10, "output", 16000), headset(9, "output", 44100)},
       false},
  };
  for (const auto& c : cases) {
    // Only the device list is replaced for each case. The log and the reference counters keep
    // growing, so the checks after the loop cover all cases together.
    system.audio.devices = c.devices;
    EXPECT_EQ(microphone(), c.in_use) << c.what;
  }
  // Every identifier reference handed out was released.
  EXPECT_GT(system.audio.references_handed_out, 0);
  // Equal counts mean neither a leak nor a double release in total. The check above, that some
  // were handed out, keeps 0 == 0 from passing.
  EXPECT_EQ(system.foundation.released, system.audio.references_handed_out);
  EXPECT_NE(logged().find("BT HFP call: input=34-AB-CD-00-11-22:input 16000Hz, "
                          "output=34-AB-CD-00-11-22:output 16000Hz"),
            std::string::npos);
  EXPECT_NE(logged().find("Meeting-app device active: ZoomAudioDevice (device 5)"),
            std::string::npos);
}

TEST_F(MacOSTest, DevicesThatGoAndQueriesThatFail) {
  // Listed, then gone before its properties are read: passed over, the next one still counts.
  auto gone = input(1, true);
  // The device stays in the list, but the fake's lookup returns nothing for it, so each property
  // query on it gives an error status.
  gone.gone = true;
  system.audio.devices = {gone, input(2, true)};
  EXPECT_TRUE(microphone());
  system.audio.devices = {gone};
  EXPECT_FALSE(microphone());

  // The list shrinks between its size and its read: only the devices written are used.
  system.audio.devices = {input(1, false), input(2, true)};
  // The size query reports 8 bytes for two devices, but the read writes 4 and sets the size to 4.
  // The result must be cut to that size, or its second entry would be an id that was never read.
  system.audio.list_shrinks = true;
  EXPECT_EQ(macos::detail::_audio_get_devices(system.audio), std::vector<std::uint32_t>{1});
  EXPECT_FALSE(microphone());
  system.audio.list_shrinks = false;

  // A failed list query gives an empty list, not an exception, so the poll carries on and finds
  // nothing in use.
  system.audio.list_fails = true;
  EXPECT_TRUE(macos::detail::_audio_get_devices(system.audio).empty());
  EXPECT_FALSE(microphone());
}

TEST_F(MacOSTest, IdentifiersAreDecodedLossily) {
  // C3 A9 is a valid two-byte UTF-8 character and is kept. FF cannot occur in UTF-8, so it alone
  // is replaced by U+FFFD, encoded as EF BF BD.
  system.audio.devices = {output(1, true, "Caf\xC3\xA9 \xFF mic")};
  EXPECT_EQ(macos::detail::_get_device_uid(system.audio, system.foundation, 1),
            "Caf\xC3\xA9 \xEF\xBF\xBD mic");
  EXPECT_EQ(macos::detail::_get_device_uid(system.audio, system.foundation, 99), std::nullopt);
  // Device 99 does not exist, so its query hands out no reference and there is nothing to release;
  // the one release belongs to device 1.
  EXPECT_EQ(system.foundation.released, 1);
}

TEST_F(MacOSTest, WithoutCoreAudioOrCoreFoundation) {
  system.audio.devices = {input(1, true), output(2, true, "ZoomAudioDevice")};
  system.has_core_foundation = false;
  EXPECT_TRUE(
      macos::detail::_poll_microphone(system, *log));  // the first rule needs no identifiers
  // Without CoreFoundation the identifier cannot be read, so a running Zoom device goes unnoticed.
  // This counts as a normal result and logs no warning.
  system.audio.devices = {output(2, true, "ZoomAudioDevice")};
  EXPECT_FALSE(microphone());
  EXPECT_EQ(logged().find("WARNING"), std::string::npos);

  // Now the other way round: the Zoom device is still listed and running, but without CoreAudio no
  // audio rule can see it.
  system.has_core_audio = false;
  system.has_core_foundation = true;
  system.answers["AppleH13CamIn"] = {0, sample("ioreg-AppleH13CamIn-active.txt")};
  const auto snapshot = macos::detail::_take_snapshot(system, *log);
  EXPECT_FALSE(snapshot.microphone_in_use);
  EXPECT_TRUE(snapshot.camera_in_use);  // the camera is still probed
  EXPECT_EQ(snapshot.source, "macos:poll");
  EXPECT_NE(logged().find("WARNING quavir_agent.detection.macos CoreAudio not available; mic "
                          "detection disabled"),
            std::string::npos);
}

TEST_F(MacOSTest, CameraProbes) {
  const auto active = sample("ioreg-AppleH13CamIn-active.txt");
  const auto streaming = sample("ioreg-AppleH13CamIn-streaming.txt");
  const auto idle = sample("ioreg-AppleH13CamIn-idle.txt");
  const auto capturing = sample("ioreg-IOVideoDeviceStream-capturing.txt");
  struct Case {
    const char* what;
    ToolAnswer primary;
    ToolAnswer fallback;
    bool in_use;
    std::vector<std::string> probed;
  };
  const std::vector<std::string> both{"AppleH13CamIn", "IOVideoDeviceStream"};
  const std::vector<std::string> primary_only{"AppleH13CamIn"};
  // A primary run that exits with 0 and prints something is final, even when it shows no active
  // camera: the idle and garbage cases stay false although the fallback would say capturing. The
  // second class is asked only after empty output, a failing exit status, a timeout or a missing
  // tool. Output that comes with a failing status is ignored, which is why the case with fallback
  // status 2 is false.
  const Case cases[] = {
      {"built-in camera active", {0, active}, {0, capturing}, true, primary_only},
      {"built-in camera streaming", {0, streaming}, {0, capturing}, true, primary_only},
      {"built-in camera idle: no fallback", {0, idle}, {0, capturing}, false, primary_only},
      {"answer without the property", {0, "garbage\n"}, {0, capturing}, false, primary_only},
      {"no such camera class: streams decide", {0, ""}, {0, capturing}, true, both},
      {"no streams: white space only", {0, ""}, {0, " \n\t\n"}, false, both},
      {"no streams: empty", {0, ""}, {0, ""}, false, both},
      {"primary fails with output", {1, active}, {0, capturing}, true, both},
      {"fallback fails with output", {0, ""}, {2, capturing}, false, both},
      {"primary timed out", {0, "", true}, {0, capturing}, true, both},
      {"both timed out", {0, "", true}, {0, "", true}, false, both},
      {"ioreg not installed", {0, "", false, true}, {0, "", false, true}, false, both},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the probed classes listed below belong to this case alone.
    system.runs.clear();
    system.answers = {{"AppleH13CamIn", c.primary}, {"IOVideoDeviceStream", c.fallback}};
    EXPECT_EQ(macos::detail::_poll_camera(system, *log), c.in_use) << c.what;
    EXPECT_EQ(system.probed_classes(), c.probed) << c.what;
  }
  // This is the fallback run of the last case. The class name must stay the fourth argument,
  // because the fake looks up its answer by argv[3].
  EXPECT_EQ(system.runs.back(),
            (std::vector<std::string>{"ioreg", "-r", "-c", "IOVideoDeviceStream", "-d", "1"}));
  EXPECT_EQ(system.timeouts.back(), 2.0);
  // Both messages come from the table's later cases, the timed-out and the not-installed tool.
  // They are logged at debug level, so they appear only because SetUp lowered the level.
  EXPECT_NE(logged().find("DEBUG quavir_agent.detection.macos AppleH13CamIn camera check failed: "
                          "ioreg timed out after 2 s"),
            std::string::npos);
  EXPECT_NE(logged().find("IOVideoDeviceStream camera check failed: ioreg: not found"),
            std::string::npos);
}

// The detector on the event loop, its probes on its worker.
class MacOSDetectorTest : public MacOSTest {
 protected:
  MacOSDetectorTest() {
    system_ptr->answers["AppleH13CamIn"] = {0, sample("ioreg-AppleH13CamIn-active.txt")};
  }

  // The detector under test shares ownership of this fake. The inherited `system` is a separate
  // object, so these tests must set answers and failures through system_ptr.
  std::shared_ptr<FakeMacOSSystem> system_ptr = std::make_shared<FakeMacOSSystem>();
  testing::VirtualLoop loop;
  std::vector<std::pair<double, domain::HardwareSnapshot>> seen;

  std::optional<async::Task::Result> ended;
  // `ended` stays empty until the task is over, so a test should wait for task.done() before
  // reading the outcome.
  async::Task::Callback on_end() {
    return [this](const async::Task::Result& r) { ended = r; };
  }

  // Returning no pending work lets the detector go on at once, so the recorded times show its own
  // polling rhythm.
  DetectionCallback recorder() {
    return [this](const domain::HardwareSnapshot& s) -> async::Pending {
      seen.emplace_back(loop.now(), s);
      return std::nullopt;
    };
  }
};

TEST_F(MacOSDetectorTest, TheCameraIsProbedAtMostEvery15Seconds) {
  MacOSHardwareDetector detector(system_ptr);
  auto& fake = *system_ptr;
  const double start = loop.now();
  auto callback = [&](const domain::HardwareSnapshot& s) -> async::Pending {
    seen.emplace_back(loop.now(), s);
    // The camera goes off after the first probe; only the next probe may notice.
    fake.answers["AppleH13CamIn"] = {0, sample("ioreg-AppleH13CamIn-idle.txt")};
    return std::nullopt;
  };
  auto task = loop.spawn(detector.start(callback), on_end());
  // At one poll every 2 s the ten snapshots fall at +0 to +18. The first eight, up to +14, repeat
  // the cached "active" answer; those at +16 and +18 carry the new "idle" one.
  loop.run_until([&] { return seen.size() >= 10; });
  loop.run(detector.stop());
  loop.run_until([&] { return task.done(); });
  ASSERT_GE(seen.size(), 10u);
  for (const auto& [at, snapshot] : seen) {
    const double t = at - start;
    EXPECT_EQ(snapshot.camera_in_use, t < 15.0) << "at +" << t;
    EXPECT_EQ(snapshot.source, "macos:poll");
  }
  EXPECT_DOUBLE_EQ(seen[1].first - seen[0].first, 2.0);
  // Probed at +0 and +16 (the first poll at or after +15), and again at +32.
  EXPECT_EQ(fake.probed_classes().size(), 2u) << "probes: " << fake.probed_classes().size();
  // The fake notes the name of the thread each tool run is called on, which shows that the probe
  // runs on the worker and not on the loop's thread.
  EXPECT_EQ(fake.thread_names.front(), "macos-detect");
}

TEST_F(MacOSDetectorTest, AFailedPollIsLoggedAndItsCameraProbeRepeated) {
  MacOSHardwareDetector detector(system_ptr, async::Seconds(5.0));
  // The first core_audio() call throws, but the camera had already been probed in that same poll.
  // The second probe comes only 5 s later, well inside the 15 s limit, so a failed poll's camera
  // answer is not kept.
  system_ptr->core_audio_failures = 1;
  auto task = loop.spawn(detector.start(recorder()), on_end());
  loop.run_until([&] { return seen.size() >= 1; });
  loop.run(detector.stop());
  loop.run_until([&] { return task.done(); });
  EXPECT_NE(logged().find("ERROR quavir_agent.detection.macos macOS detection iteration failed; "
                          "continuing"),
            std::string::npos);
  EXPECT_NE(logged().find("CoreAudio went away"), std::string::npos);
  // No snapshot for the failed poll; the next, one interval later, probes the camera again.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(system_ptr->probed_classes(),
            (std::vector<std::string>{"AppleH13CamIn", "AppleH13CamIn"}));
  EXPECT_TRUE(seen[0].second.camera_in_use);
}

TEST_F(MacOSDetectorTest, ACallbackFailureEndsOnlyItsPoll) {
  MacOSHardwareDetector detector(system_ptr);
  int calls = 0;
  auto callback = [&](const domain::HardwareSnapshot&) -> async::Pending {
    // The first delivery throws and the count still reaches 3, so polling goes on after a failed
    // callback. The task ends as finished, through stop(), not as failed.
    if (++calls == 1) {
      throw std::runtime_error("orchestrator refused");
    }
    return std::nullopt;
  };
  auto task = loop.spawn(detector.start(callback), on_end());
  loop.run_until([&] { return calls >= 3; });
  loop.run(detector.stop());
  loop.run_until([&] { return task.done(); });
  EXPECT_EQ(ended->outcome, async::Task::Outcome::finished);
  EXPECT_NE(logged().find("orchestrator refused"), std::string::npos);
}

TEST_F(MacOSDetectorTest, StopDuringAProbeDeliversItsSnapshotThenEnds) {
  MacOSHardwareDetector detector(system_ptr);
  // With the gate closed the worker blocks inside the tool run. Waiting for it to arrive there
  // makes sure that stop() falls in the middle of a probe.
  system_ptr->gate.close();
  auto task = loop.spawn(detector.start(recorder()), on_end());
  loop.run_ready();
  system_ptr->gate.wait_for_caller();
  // This returns while the gate is still closed, so stop() does not wait for the running probe.
  loop.run(detector.stop());
  system_ptr->gate.open();
  loop.run_until([&] { return task.done(); });
  EXPECT_EQ(ended->outcome, async::Task::Outcome::finished);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].second.camera_in_use);
}

// The inner block decides when the detector is destroyed. While it lives, the task has to end with
// the probe still held; its destruction then has to interrupt the held tool.
TEST_F(MacOSDetectorTest, ACancelledStartEndsAtOnceAndDropsTheLateProbe) {
  {
    MacOSHardwareDetector detector(system_ptr);
    system_ptr->gate.close();
    auto task = loop.spawn(detector.start(recorder()), on_end());
    loop.run_ready();
    system_ptr->gate.wait_for_caller();
    const double cancelled_at = loop.now();
    task.cancel();
    // The gate is still closed here, so the task can end only through the cancellation, and the
    // unchanged clock shows that it waited for no timer.
    loop.run_until([&] { return task.done(); });
    EXPECT_EQ(ended->outcome, async::Task::Outcome::cancelled);
    EXPECT_EQ(loop.now(), cancelled_at);
    // The probe still waits for its tool; the detector going away ends it.
  }
  // The fake sets this flag in interrupt(), which also opens the gate; without that the worker
  // would stay blocked.
  EXPECT_TRUE(system_ptr->interrupted);
  // Gives a late result queued for the loop its chance to run, so the empty list means it was
  // dropped and not merely still waiting.
  loop.run_ready();
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace quavir_agent::detection
