#pragma once

#include <filesystem>
#include <memory>

#include "async/event.hpp"
#include "detection/base.hpp"
#include "detection/linux/media_graph.hpp"

namespace quavir_agent::detection {

/// Camera and microphone use on Linux, from events rather than polls: PipeWire's media graph
/// (applications capturing audio or video through it) and the kernel's reports of opened video
/// devices (applications that use a camera directly). Delivers a snapshot at start and then one
/// whenever the answer changes.
class LinuxHardwareDetector final : public detection::HardwareDetector {
 public:
  struct Options {
    detection::IgnoredApplications ignored;
    std::filesystem::path device_folder = "/dev";
    std::filesystem::path proc_root = "/proc";
    /// Follow PipeWire (off: only the video devices are watched).
    bool pipewire = true;
  };

  explicit LinuxHardwareDetector(Options options) : options_(std::move(options)) {}

  async::Awaitable<void> start(detection::DetectionCallback callback) override;
  async::Awaitable<void> stop() override;

 private:
  Options options_;
  bool stopped_ = false;
  async::Event wake_;
};

}  // namespace quavir_agent::detection
