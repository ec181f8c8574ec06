#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "async/asio.hpp"
#include "async/clock.hpp"
#include "detection/linux/video_users.hpp"

namespace quavir_agent::detection {

/// Sees applications that open a camera directly (/dev/video*): the kernel reports every open
/// and close of a device node (inotify), and only then — once things have settled — are the
/// user's processes looked at to see who holds a device. Nothing runs while nothing happens.
///
/// Lives on the event loop's thread.
class VideoDeviceWatcher {
 public:
  struct Options {
    std::filesystem::path device_folder = "/dev";
    std::filesystem::path proc_root = "/proc";
    detection::IgnoredApplications ignored;
    /// How long the devices must be quiet before the processes are looked at.
    async::Seconds settle{1.0};
  };

  /// `changed` is called on the loop whenever the answer may have changed.
  VideoDeviceWatcher(Options options, std::function<void()> changed);
  ~VideoDeviceWatcher();
  VideoDeviceWatcher(const VideoDeviceWatcher&) = delete;
  VideoDeviceWatcher& operator=(const VideoDeviceWatcher&) = delete;

  /// An application that is not ignored holds a camera open (as of the last look).
  bool camera_in_use() const { return in_use_; }
  /// The command names of the applications that hold a camera open (as of the last look), sorted.
  const std::vector<std::string>& applications() const { return applications_; }

  /// Looks once, then follows the devices until cancelled: new and removed device nodes are
  /// picked up, and a lost event queue leads to a fresh look.
  async::Awaitable<void> run();

 private:
  void _watch_devices();
  void _scan();

  Options options_;
  std::function<void()> changed_;
  int inotify_ = -1;
  std::vector<int> device_watches_;
  bool in_use_ = false;
  std::vector<std::string> applications_;
};

}  // namespace quavir_agent::detection
