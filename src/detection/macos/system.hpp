#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "async/clock.hpp"
#include "detection/macos/detector.hpp"
#include "platform/process_runner.hpp"

namespace quavir_agent::detection::macos {

/// The macOS detector's system: CoreAudio and CoreFoundation opened at run time (so that the
/// program starts, and the rest of the agent runs, where they are missing) and `ioreg` run as a
/// child process.
class DynamicMacOSSystem final : public detection::macos::System {
 public:
  struct Options {
    /// Where CoreAudio and CoreFoundation are looked for; the first that opens is used.
    std::vector<std::filesystem::path> core_audio = {
        "/System/Library/Frameworks/CoreAudio.framework/CoreAudio"};
    std::filesystem::path core_foundation =
        "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
  };

  DynamicMacOSSystem() : DynamicMacOSSystem(Options{}) {}
  explicit DynamicMacOSSystem(Options options);
  ~DynamicMacOSSystem() override;

  /// Opened at the first call; a library that cannot be opened is tried again at the next.
  const detection::macos::CoreAudio* core_audio() override;
  const detection::macos::CoreFoundation* core_foundation() override;
  async::ProcessResult run_tool(const std::vector<std::string>& argv,
                                async::Seconds timeout) override;
  void interrupt() noexcept override;

 private:
  class Library;
  class LoadedCoreAudio;
  class LoadedCoreFoundation;

  Options options_;
  std::mutex mutex_;  // the probes run on one worker, but the seam does not rely on it
  std::unique_ptr<LoadedCoreAudio> audio_;
  std::unique_ptr<LoadedCoreFoundation> foundation_;
  platform::ProcessControl control_;
};

}  // namespace quavir_agent::detection::macos
