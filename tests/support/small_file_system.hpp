#pragma once

#include <filesystem>
#include <string>

namespace quavir_agent::testing {

/// A file system of a few kilobytes (tmpfs) over a folder, for one test: to fill it, or to make it
/// read-only under files that are already there. It is mounted in a mount namespace of the test
/// process's own, so nothing of it outlives the process whatever happens. Needs the right to mount
/// (root); `why_not()` says why it is not there otherwise.
class SmallFileSystem {
 public:
  SmallFileSystem(std::filesystem::path folder, std::size_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  /// Empty when it is mounted.
  const std::string& why_not() const { return why_not_; }
  /// Takes every byte left: the next write is refused with "No space left on device".
  void fill();
  /// Remounts it read-only: writes, new files and removals are refused.
  void make_read_only();

 private:
  std::filesystem::path folder_;
  std::string why_not_;
};

}  // namespace quavir_agent::testing
