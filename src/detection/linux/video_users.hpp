#pragma once

// Who holds a camera open, for applications that open /dev/video* directly: a scan of the
// processes' open files, and the schedule that keeps such scans rare.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "async/clock.hpp"
#include "detection/linux/media_graph.hpp"

namespace quavir_agent::detection {

/// The video device nodes ("video0", "video1", …) in `device_folder`, as full paths, sorted.
std::vector<std::filesystem::path> video_devices(const std::filesystem::path& device_folder);

/// A process that holds a video device open.
struct VideoUser {
  int pid = 0;
  std::string name;     // its command name
  std::string program;  // the path of its program, when it can be read

  bool operator==(const VideoUser&) const = default;
};

/// The processes under `proc_root` that belong to `uid`, are not `own_pid`, hold one of
/// `devices` open and are not ignored. Processes that end during the scan, and those whose
/// open files may not be read, are passed over.
std::vector<VideoUser> find_video_users(const std::filesystem::path& proc_root,
                                        const std::vector<std::filesystem::path>& devices,
                                        uid_t uid, int own_pid, const IgnoredApplications& ignored);

/// When to scan after activity on the devices: once things have been quiet for `settle`
/// seconds (a browser or udev that opens every device for a moment is not the camera in use),
/// but no later than `longest` seconds after the first activity, so that constant churn is
/// still looked at.
class ScanSchedule {
 public:
  explicit ScanSchedule(async::Seconds settle = async::Seconds(1.0),
                        async::Seconds longest = async::Seconds(3.0))
      : settle_(settle), longest_(longest) {}

  /// Something happened at `now`.
  void activity(async::TimePoint now);
  /// When the next scan is due; nothing when none is planned.
  std::optional<async::TimePoint> due() const;
  /// The planned scan ran.
  void scanned() {
    first_.reset();
    last_.reset();
  }

 private:
  async::Seconds settle_;
  async::Seconds longest_;
  std::optional<async::TimePoint> first_;
  std::optional<async::TimePoint> last_;
};

}  // namespace quavir_agent::detection
