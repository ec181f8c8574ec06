#include "util/atomic_file.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "util/descriptor.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quavir_agent::util {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

#ifndef _WIN32
fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Removes the private folders that earlier writes left behind when they were killed half-way (by
// a signal, or by a file-size limit): only folders of this user with the private mode, and in
// them only the temporary file's name, so nothing of anybody else's goes.
void sweep_leftovers(int folder_fd, const std::string& name) {
  const int fd = ::dup(folder_fd);
  if (fd < 0) {
    return;
  }
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return;
  }
  const std::string prefix = "." + name + ".";
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name.size() == prefix.size() + 6 && entry_name.starts_with(prefix)) {
      leftovers.emplace_back(entry_name);
    }
  }
  ::closedir(folder);
  for (const auto& leftover : leftovers) {
    struct stat identity {};
    if (::fstatat(folder_fd, leftover.c_str(), &identity, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(identity.st_mode) || identity.st_uid != ::geteuid() ||
        (identity.st_mode & 077) != 0) {
      continue;
    }
    const Descriptor private_fd(
        ::openat(folder_fd, leftover.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (private_fd.fd >= 0) {
      ::unlinkat(private_fd.fd, name.c_str(), 0);
      ::unlinkat(folder_fd, leftover.c_str(), AT_REMOVEDIR);
    }
  }
}
#endif

}  // namespace

#ifndef _WIN32
// The temporary file is made in a private folder (mode 700, an unpredictable name) inside the
// target's folder, and moved into place relative to that folder's descriptor: whoever else can
// write to the folder can neither plant a link under the temporary file's name nor have a file
// of theirs renamed into place, even by swapping the private folder for one of their own. Its
// mode is set through its descriptor, and it is flushed to stable storage before the rename (a
// file renamed into place before its bytes reach the disk can be empty after a power loss).
void write_file_atomically(const fs::path& path, std::string_view text, fs::perms mode) {
  const auto folder = folder_of(path);
  const Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.fd < 0) {
    fail("cannot open the folder", folder, errno);
  }
  const auto name = path.filename().string();
  sweep_leftovers(folder_fd.fd, name);
  std::string private_name = (folder / ("." + name + ".XXXXXX")).string();
  if (::mkdtemp(private_name.data()) == nullptr) {
    fail("cannot create a temporary folder", folder, errno);
  }
  const fs::path private_folder = private_name;
  const Descriptor private_fd(
      ::open(private_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat private_identity {};
  if (private_fd.fd < 0 || ::fstat(private_fd.fd, &private_identity) != 0 ||
      private_identity.st_uid != ::geteuid() || (private_identity.st_mode & 077) != 0) {
    fail("cannot use the temporary folder", private_folder, EPERM);
  }
  // Removes the temporary file and folder, whatever happened; the folder goes only while it is
  // still the one made here.
  struct Cleanup {
    int folder_fd;
    int private_fd;
    std::string name;
    std::string private_name;
    struct stat identity;
    ~Cleanup() {
      ::unlinkat(private_fd, name.c_str(), 0);
      struct stat now {};
      if (::fstatat(folder_fd, private_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == identity.st_dev && now.st_ino == identity.st_ino) {
        ::unlinkat(folder_fd, private_name.c_str(), AT_REMOVEDIR);
      }
    }
  } cleanup{folder_fd.fd, private_fd.fd, name, private_folder.filename().string(),
            private_identity};

  const auto bits = static_cast<mode_t>(mode) & 07777;
  const Descriptor fd(::openat(private_fd.fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               S_IRUSR | S_IWUSR));
  const auto temporary = private_folder / name;
  if (fd.fd < 0) {
    fail("cannot create the temporary file", temporary, errno);
  }
  if (::fchmod(fd.fd, bits) != 0) {
    fail("cannot set the temporary file's mode", temporary, errno);
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd.fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot write the temporary file", temporary, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.fd) != 0) {
    fail("cannot flush the temporary file", temporary, errno);
  }
  if (::renameat(private_fd.fd, name.c_str(), folder_fd.fd, name.c_str()) != 0) {
    fail("cannot move the file into place", path, errno);
  }
  ::fsync(folder_fd.fd);  // makes the rename durable; some file systems refuse, which is fine
}
#else
void write_file_atomically(const fs::path& path, std::string_view text, fs::perms mode) {
  auto temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      fail("cannot create the temporary file", temporary, EACCES);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      out.close();
      fs::remove(temporary, ignored);
      fail("cannot write the temporary file", temporary, EIO);
    }
  }
  std::error_code ignored;
  fs::permissions(temporary, mode, ignored);
  fs::rename(temporary, path);
}
#endif

}  // namespace quavir_agent::util
