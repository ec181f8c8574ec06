/*
 * Mounts a size-limited tmpfs in a private mount namespace and can then exhaust it or turn it
 * read-only. A refused mount does not throw but leaves its reason in why_not_, which callers must
 * check first: fill() writes until a write fails, on whatever file system holds the folder.
 */
#include "small_file_system.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quavir_agent::testing {

SmallFileSystem::SmallFileSystem(std::filesystem::path folder, std::size_t bytes)
    : folder_(std::move(folder)) {
  // A namespace of this process's own, whose mounts go with it; mounts made here do not
  // propagate to the system's.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_not_ = std::string("cannot have mounts of its own: ") + std::strerror(errno);
    return;
  }
  std::filesystem::create_directories(folder_);
  const auto options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not_ = std::string("cannot mount a small file system: ") + std::strerror(errno);
  }
}

SmallFileSystem::~SmallFileSystem() {
  // An empty reason doubles as the "mounted" flag. MNT_DETACH lets the unmount go ahead even while
  // files there are open.
  if (why_not_.empty()) {
    ::umount2(folder_.c_str(), MNT_DETACH);
  }
}

void SmallFileSystem::fill() {
  const auto filler = folder_ / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot fill " + folder_.string());
  }
  const std::vector<char> block(4096, 'x');
  // Whole blocks go quickly; the single bytes below then take a remainder too small for a block.
  // The filler file stays, so the space stays taken.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const std::vector<char> byte(1, 'x');
  while (::write(fd, byte.data(), 1) > 0) {
  }
  ::close(fd);
}

void SmallFileSystem::make_read_only() {
  // The kernel refuses this with EBUSY while a file there is open for writing, so such files must
  // be closed first.
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot remount " + folder_.string());
  }
}

}  // namespace quavir_agent::testing
