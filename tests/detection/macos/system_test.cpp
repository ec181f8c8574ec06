#include "detection/macos/system.hpp"

#include <chrono>
#include <thread>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace quavir_agent::detection::macos {
namespace {

using Clock = std::chrono::steady_clock;

DynamicMacOSSystem::Options fake_frameworks() {
  DynamicMacOSSystem::Options options;
  // The first path does not exist, so the library is found only if the candidates are tried in
  // turn.
  options.core_audio = {"/nonexistent/CoreAudio.framework/CoreAudio", QUAVIR_FAKE_FRAMEWORKS};
  options.core_foundation = QUAVIR_FAKE_FRAMEWORKS;
  return options;
}

TEST(DynamicMacOSSystem, CallsTheFrameworksItOpens) {
  DynamicMacOSSystem system(fake_frameworks());
  const auto* audio = system.core_audio();
  const auto* foundation = system.core_foundation();
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(foundation, nullptr);
  EXPECT_EQ(system.core_audio(), audio);  // opened once

  EXPECT_EQ(macos::detail::_audio_get_devices(*audio), (std::vector<std::uint32_t>{42, 43}));
  EXPECT_TRUE(macos::detail::_audio_device_has_input_streams(*audio, 42));
  EXPECT_FALSE(macos::detail::_audio_device_has_input_streams(*audio, 43));
  EXPECT_EQ(macos::detail::_get_device_sample_rate(*audio, 43), 48000.0);
  EXPECT_EQ(macos::detail::_get_device_uid(*audio, *foundation, 43), "ZoomAudioDevice");
  auto log = log::get_logger("quavir_agent.detection.macos");
  EXPECT_TRUE(macos::detail::_poll_microphone(system, *log));
  // Device 43 runs but has no input streams, so it is its Zoom identifier that makes this true.
  EXPECT_TRUE(macos::detail::_poll_meeting_app_audio(system, *log));

  // RTLD_NOLOAD returns a handle only if the library is already loaded. That proves the system
  // opened it and that the counter read here is the one its calls increased.
  void* library = ::dlopen(QUAVIR_FAKE_FRAMEWORKS, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  const auto released = reinterpret_cast<int (*)()>(::dlsym(library, "fake_frameworks_released"));
  EXPECT_EQ(released(), 3);  // every identifier reference handed back: 43, then 42 and 43
  ::dlclose(library);
}

TEST(DynamicMacOSSystem, MissingFrameworksAreNotAvailable) {
  DynamicMacOSSystem::Options options;
  options.core_audio = {"/nonexistent/CoreAudio"};
  options.core_foundation = "/nonexistent/CoreFoundation";
  DynamicMacOSSystem missing(options);
  EXPECT_EQ(missing.core_audio(), nullptr);
  EXPECT_EQ(missing.core_foundation(), nullptr);

  // A library that opens but lacks the functions is not the framework.
  options.core_audio = {"libm.so.6"};
  options.core_foundation = "libm.so.6";
  DynamicMacOSSystem unrelated(options);
  EXPECT_EQ(unrelated.core_audio(), nullptr);
  EXPECT_EQ(unrelated.core_foundation(), nullptr);
}

TEST(DynamicMacOSSystem, RunsToolsWithATimeLimit) {
  DynamicMacOSSystem system;
  const auto done =
      system.run_tool({"sh", "-c", "echo '\"FrontCameraActive\" = Yes'"}, async::Seconds(2.0));
  EXPECT_EQ(done.exit_status, 0);
  EXPECT_EQ(done.output, "\"FrontCameraActive\" = Yes\n");

  // A timeout is reported in the result, whereas a tool that cannot be started, as below, throws.
  const auto slow = system.run_tool({"sleep", "5"}, async::Seconds(0.2));
  EXPECT_TRUE(slow.timed_out);

  EXPECT_THROW(system.run_tool({"quavir-no-such-tool"}, async::Seconds(2.0)), std::runtime_error);
}

TEST(DynamicMacOSSystem, InterruptEndsARunningTool) {
  DynamicMacOSSystem system;
  // An exception leaving a thread's function would end the process, so the worker stores it here.
  // Reading it is sound only after join().
  std::exception_ptr failure;
  const auto started = Clock::now();
  std::thread worker([&] {
    try {
      system.run_tool({"sleep", "30"}, async::Seconds(10.0));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Gives the worker time to start the tool before the interrupt. The tool's own limit is 10 s, so
  // returning in under 5 s can only be due to interrupt().
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  system.interrupt();
  worker.join();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(failure);
  // Later runs are refused at once: the detector is going away.
  EXPECT_THROW(system.run_tool({"sleep", "30"}, async::Seconds(10.0)), std::system_error);
}

}  // namespace
}  // namespace quavir_agent::detection::macos
