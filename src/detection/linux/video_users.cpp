/*
 * Finds processes holding a camera by matching the links in each process's fd folder against the
 * device nodes, and decides when such a scan is worth running. The caller passes the list from
 * video_devices to find_video_users. ScanSchedule only keeps times: activity() records them, due()
 * derives the scan time, and scanned() must follow a scan or the old time stays due.
 */
#include "detection/linux/video_users.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <sys/stat.h>

namespace quavir_agent::detection {
namespace fs = std::filesystem;

std::vector<fs::path> video_devices(const fs::path& device_folder) {
  std::vector<fs::path> devices;
  std::error_code error;
  for (fs::directory_iterator it(device_folder, error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    // The size test drops a bare "video", which has no digits for the search from position 5 to
    // reject.
    if (name.starts_with("video") && name.size() > 5 &&
        name.find_first_not_of("0123456789", 5) == std::string::npos) {
      devices.push_back(it->path());
    }
  }
  std::sort(devices.begin(), devices.end());
  return devices;
}

std::vector<VideoUser> find_video_users(const fs::path& proc_root,
                                        const std::vector<fs::path>& devices, uid_t uid,
                                        int own_pid, const IgnoredApplications& ignored) {
  std::vector<VideoUser> users;
  if (devices.empty()) {
    return users;
  }
  std::error_code error;
  for (fs::directory_iterator it(proc_root, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const int pid = std::stoi(name);
    struct stat owner {};
    if (pid == own_pid || ::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != uid) {
      continue;
    }
    bool holds = false;
    std::error_code fd_error;
    for (fs::directory_iterator fd(it->path() / "fd", fd_error), fd_end; !fd_error && fd != fd_end;
         fd.increment(fd_error)) {
      std::error_code link_error;
      const auto target = fs::read_symlink(fd->path(), link_error);
      // Paths are compared as text, so the device folder must be spelled the way the fd links
      // spell it.
      if (!link_error && std::find(devices.begin(), devices.end(), target) != devices.end()) {
        holds = true;
        break;
      }
    }
    if (!holds) {
      continue;
    }
    VideoUser user{pid, {}, {}};
    std::ifstream comm(it->path() / "comm");
    std::getline(comm, user.name);
    std::error_code exe_error;
    user.program = fs::read_symlink(it->path() / "exe", exe_error).string();
    if (!is_ignored(ignored, user.name, user.program)) {
      users.push_back(std::move(user));
    }
  }
  return users;
}

void ScanSchedule::activity(async::TimePoint now) {
  if (!first_) {
    first_ = now;
  }
  last_ = now;
}

std::optional<async::TimePoint> ScanSchedule::due() const {
  if (!first_) {
    return std::nullopt;
  }
  // With settle 1 s and longest 3 s, activity at 0, 0.8, 1.6 and 2.4 s gives min(3.4, 3.0), so the
  // scan is due at 3.0 s.
  return std::min(*last_ + async::to_duration(settle_), *first_ + async::to_duration(longest_));
}

}  // namespace quavir_agent::detection
