#include "platform/instance_lock.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quavir_agent::platform {
namespace {

std::runtime_error failure(const std::string& what, const std::filesystem::path& path, int error) {
  return std::runtime_error(what + " " + path.string() + ": " +
                            std::system_category().message(error));
}

// The process id at the start of a lock file's text, if it holds one.
std::optional<long> read_pid(const std::string& text) {
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

#ifdef _WIN32

RuntimeFolder runtime_folder(const std::filesystem::path& settings_file) {
  auto folder = settings_file.parent_path();
  return {folder.empty() ? std::filesystem::path(".") : folder, false};
}

#else

namespace {

// A folder of this user, not a link to one.
bool users_folder(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// The user's home folder: HOME when it names a folder of this user (one inherited through su -m
// or sudo -E names another user's, and is not taken), else the password database's.
std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/' && users_folder(home)) {
    return home;
  }
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

RuntimeFolder runtime_folder(const std::filesystem::path&) {
  // Not XDG_RUNTIME_DIR: a start from cron, su or ssh lacks it or names another, and logind
  // removes it while the agent may still run, either of which would let a second agent start.
  const auto home = home_folder();
  if (home.empty()) {
    throw std::runtime_error(
        "this user has no home folder, where the agent keeps its lock; set HOME to one");
  }
  return {home / ".local" / "state" / "quavir-agent", true};
}

#endif

#ifdef _WIN32

void prepare_runtime_folder(const RuntimeFolder& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.path, error);
  if (error) {
    throw failure("cannot make the folder", folder.path, error.value());
  }
}

struct InstanceLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
    }
  }
};

namespace {

// The locked byte lies beyond the text, which others can then still read.
OVERLAPPED lock_range() {
  OVERLAPPED range{};
  range.OffsetHigh = 1;
  return range;
}

}  // namespace

InstanceLock::Attempt InstanceLock::take(const std::filesystem::path& path) {
  auto handle = std::make_unique<Handle>();
  handle->file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle->file == INVALID_HANDLE_VALUE) {
    throw failure("cannot open the lock file", path, static_cast<int>(::GetLastError()));
  }
  OVERLAPPED range = lock_range();
  if (!::LockFileEx(handle->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &range)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      throw failure("cannot lock", path, static_cast<int>(error));
    }
    char text[32] = {};
    DWORD got = 0;
    ::ReadFile(handle->file, text, sizeof text - 1, &got, nullptr);
    return {nullptr, read_pid(std::string(text, got))};
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  ::SetEndOfFile(handle->file);
  ::WriteFile(handle->file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  return {std::unique_ptr<InstanceLock>(new InstanceLock(std::move(handle))), std::nullopt};
}

// Held open without leave to delete it, the file stays where it is.
bool InstanceLock::in_place() const {
  return true;
}

std::optional<long> InstanceLock::holder(const std::filesystem::path&) {
  return std::nullopt;  // nothing asks a Windows agent yet
}

#else

void prepare_runtime_folder(const RuntimeFolder& folder) {
  if (!folder.own) {
    std::error_code error;
    std::filesystem::create_directories(folder.path, error);
    if (error) {
      throw failure("cannot make the folder", folder.path, error.value());
    }
    return;
  }
  // Missing parents are made owner-only too, as the XDG base directory rules ask.
  std::vector<std::filesystem::path> missing;
  for (auto f = folder.path;
       f.has_relative_path() && ::access(f.c_str(), F_OK) != 0 && errno == ENOENT;
       f = f.parent_path()) {
    missing.push_back(f);
  }
  for (auto f = missing.rbegin(); f != missing.rend(); ++f) {
    if (::mkdir(f->c_str(), 0700) != 0 && errno != EEXIST) {
      throw failure("cannot make the folder", *f, errno);
    }
  }
  struct stat info {};
  if (::lstat(folder.path.c_str(), &info) != 0) {
    throw failure("cannot read the folder", folder.path, errno);
  }
  if (S_ISLNK(info.st_mode)) {
    throw std::runtime_error(folder.path.string() +
                             " is a link, which the agent does not follow there; remove it and "
                             "start again");
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw std::runtime_error(folder.path.string() +
                             " is not a folder of this user; remove it and start again");
  }
  // Owner-only, and the owner's to write again (a folder made read-only would keep the agent from
  // replacing its control socket and its files).
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.path.c_str(), 0700) != 0) {
    throw failure("cannot make owner-only the folder", folder.path, errno);
  }
}

struct InstanceLock::Handle {
  int fd = -1;
  std::filesystem::path path;
  // Only the holder writes the file: a start that lost opened it too, and must leave the
  // holder's id in it.
  bool held = false;
  ~Handle() {
    if (fd >= 0) {
      if (held) {
        // Its id goes with the lock: a later start that loses a race to another never names
        // this process.
        [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
      }
      ::close(fd);
    }
  }
};

namespace {

// A process of that id runs (it may belong to another user).
bool running(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

InstanceLock::Attempt InstanceLock::take(const std::filesystem::path& path) {
  auto handle = std::make_unique<Handle>();
  handle->path = path;
  handle->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (handle->fd < 0) {
    throw failure("cannot open the lock file", path, errno);
  }
  if (::flock(handle->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      throw failure("cannot lock", path, errno);
    }
    // The holder writes its id right after it has the lock: a moment's wait covers a start that
    // raced with this one, while the file is still empty or names a process that has gone (an
    // agent that was killed).
    std::optional<long> holder;
    for (int attempt = 0; attempt < 5 && !holder; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      char text[32] = {};
      const auto got = ::pread(handle->fd, text, sizeof text - 1, 0);
      holder = read_pid(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0));
      if (holder && !running(*holder)) {
        holder.reset();
      }
    }
    return {nullptr, holder};
  }
  handle->held = true;
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(handle->fd, 0) != 0 ||
      ::pwrite(handle->fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the id others would name is missing.
  }
  return {std::unique_ptr<InstanceLock>(new InstanceLock(std::move(handle))), std::nullopt};
}

// A shared lock, tried and let go of at once, fails while an agent holds its exclusive one.
std::optional<long> InstanceLock::holder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<long> holder;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    char text[32] = {};
    const auto got = ::pread(fd, text, sizeof text - 1, 0);
    holder = read_pid(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0)).value_or(0);
  }
  ::close(fd);
  return holder;
}

bool InstanceLock::in_place() const {
  struct stat held {};
  struct stat named {};
  return ::fstat(handle_->fd, &held) == 0 && held.st_nlink > 0 &&
         ::lstat(handle_->path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

#endif

InstanceLock::InstanceLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

InstanceLock::~InstanceLock() = default;

}  // namespace quavir_agent::platform
