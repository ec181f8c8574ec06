#include "config/store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json/value.hpp>
#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config/json_reader.hpp"
#include "config/settings_file.hpp"
#include "log/logging.hpp"
#include "util/utf8.hpp"

namespace quavir_agent::config {
namespace fs = std::filesystem;
namespace {

#ifdef _WIN32
constexpr std::string_view NEWLINE = "\r\n";
#else
constexpr std::string_view NEWLINE = "\n";
#endif

bool blank(const std::optional<std::string>& value) {
  return !value || value->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

fs::path home_folder(const Environment& env) {
  if (auto home = env("HOME"); !blank(home)) {
    return *home;
  }
#ifdef _WIN32
  if (auto profile = env("USERPROFILE"); !blank(profile)) {
    return *profile;
  }
#else
  // No HOME: the password database, as the shell would find it.
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
#endif
  return fs::path(".");
}

std::string hex_byte(unsigned char byte) {
  char out[5];
  std::snprintf(out, sizeof(out), "0x%02x", byte);
  return out;
}

// What load found at the path.
struct Reading {
  enum class Kind { missing, settings, unreadable, damaged } kind = Kind::missing;
  AppSettings settings;
  std::string problem;  // for a person to act on; never quotes values
};

#ifndef _WIN32
std::string system_message(int error) {
  return std::generic_category().message(error);
}

// What a path that is not a regular file is.
const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISFIFO(mode)) {
    return "a named pipe";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a regular file";
}
#endif

Reading unreadable(std::string problem) {
  return {Reading::Kind::unreadable, {}, std::move(problem)};
}

// The settings held in the bytes of a regular file.
Reading parse_settings(const fs::path& path, const std::string& bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return {Reading::Kind::damaged, {}, path.string() + " begins with a byte-order mark"};
  }
  if (const auto bad = util::find_invalid_utf8(bytes); bad != std::string::npos) {
    return {Reading::Kind::damaged,
            {},
            path.string() + " is not valid UTF-8 (byte " +
                hex_byte(static_cast<unsigned char>(bytes[bad])) + " at offset " +
                std::to_string(bad) + ")"};
  }
  try {
    return {Reading::Kind::settings, app_settings_from_json(parse_json(bytes)), {}};
  } catch (const JsonSyntaxError& e) {
    return {Reading::Kind::damaged, {}, path.string() + " is " + e.what()};
  } catch (const ValidationError& e) {
    return {Reading::Kind::damaged, {}, path.string() + ": " + e.what()};
  }
}

#ifndef _WIN32
// Reads the file at `path` without ever blocking on it: it is opened non-blocking and read only
// when it is a regular file, so a named pipe or a device given as the settings file cannot hang
// the start-up. `identity` receives the file's device and inode.
Reading read_settings(const fs::path& path, struct stat& identity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return {};
    }
    return unreadable("cannot open " + path.string() + ": " + system_message(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &identity) != 0) {
    return unreadable("cannot examine " + path.string() + ": " + system_message(errno));
  }
  if (!S_ISREG(identity.st_mode)) {
    return unreadable(path.string() + " is " + file_kind(identity.st_mode) +
                      ", not a settings file");
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Unreadable content is a damaged file: it is set aside like one.
      return {Reading::Kind::damaged,
              {},
              "cannot read " + path.string() + ": " + system_message(errno)};
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_settings(path, bytes);
}
#else
Reading read_settings(const fs::path& path, struct stat& identity) {
  identity = {};
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    return {};
  }
  if (ec) {
    return unreadable("cannot examine " + path.string() + ": " + ec.message());
  }
  if (status.type() != fs::file_type::regular) {
    return unreadable(path.string() + " is not a regular file, not a settings file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return unreadable("cannot open " + path.string());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return {Reading::Kind::damaged, {}, "cannot read " + path.string()};
  }
  return parse_settings(path, bytes);
}
#endif

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

#ifndef _WIN32
// Closes a descriptor once.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Writes `text` to `path` through a temporary file and one atomic rename.
//
// The temporary file is made in a private folder (mode 700, an unpredictable name) inside the
// settings folder, and moved into place relative to that folder's descriptor: whoever else can
// write to the settings folder can neither plant a link under the temporary file's name nor
// have a file of theirs renamed into place, even by swapping the private folder for one of
// their own. Its mode is set through its descriptor, and it is flushed to stable storage before
// the rename (a settings file renamed into place before its bytes reach the disk can be empty
// after a power loss, and with it the agent token).
void write_atomically(const fs::path& path, std::string_view text) {
  const auto folder = folder_of(path);
  const Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.fd < 0) {
    fail("cannot open the settings folder", folder, errno);
  }
  std::string private_name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  if (::mkdtemp(private_name.data()) == nullptr) {
    fail("cannot create the temporary settings folder", private_name, errno);
  }
  const fs::path private_folder = private_name;
  const Descriptor private_fd(
      ::open(private_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat private_identity {};
  if (private_fd.fd < 0 || ::fstat(private_fd.fd, &private_identity) != 0 ||
      private_identity.st_uid != ::geteuid() || (private_identity.st_mode & 077) != 0) {
    fail("cannot use the temporary settings folder", private_folder, EPERM);
  }
  const auto name = path.filename().string();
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

  const Descriptor fd(::openat(private_fd.fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const auto temporary = private_folder / name;
  if (fd.fd < 0) {
    fail("cannot create the temporary settings file", temporary, errno);
  }
  if (::fchmod(fd.fd, S_IRUSR | S_IWUSR) != 0) {
    fail("cannot restrict the temporary settings file", temporary, errno);
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd.fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot write the temporary settings file", temporary, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.fd) != 0) {
    fail("cannot flush the temporary settings file", temporary, errno);
  }
  if (::renameat(private_fd.fd, name.c_str(), folder_fd.fd, name.c_str()) != 0) {
    fail("cannot move the settings file into place", path, errno);
  }
  ::fsync(folder_fd.fd);  // makes the rename durable; some file systems refuse, which is fine
}
#else
void write_atomically(const fs::path& path, std::string_view text) {
  const auto temporary = SettingsStore::temporary_path(path);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      fail("cannot write the settings", temporary, EIO);
    }
  }
  fs::rename(temporary, path);
}
#endif

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (const char* value = std::getenv(std::string(name).c_str())) {
      return std::string(value);
    }
    return std::nullopt;
  };
}

fs::path default_settings_path(const Environment& env) {
  fs::path folder;
#if defined(_WIN32)
  // The local (not roaming) application data folder, author then application.
  auto base = env("LOCALAPPDATA");
  folder = (blank(base) ? home_folder(env) / "AppData" / "Local" : fs::path(*base)) /
           std::string(APP_AUTHOR) / std::string(APP_NAME);
#elif defined(__APPLE__)
  folder = home_folder(env) / "Library" / "Application Support" / std::string(APP_NAME);
#else
  auto xdg = env("XDG_CONFIG_HOME");
  folder = (blank(xdg) ? home_folder(env) / ".config" : fs::path(*xdg)) / std::string(APP_NAME);
#endif
  return folder / std::string(DEFAULT_CONFIG_FILE);
}

SettingsStore::SettingsStore(std::optional<fs::path> path)
    : _path(path ? std::move(*path) : default_path()) {}

fs::path SettingsStore::default_path() {
  return default_settings_path(process_environment());
}

fs::path SettingsStore::backup_path(const fs::path& path) {
  auto backup = path;
  backup.replace_extension(".corrupt");
  return backup;
}

fs::path SettingsStore::temporary_path(const fs::path& path) {
  auto temporary = path;
  temporary += ".tmp";
  return temporary;
}

// Moves the damaged file at `path` to its backup name; gives why that failed, or nothing.
std::string set_aside(const fs::path& path, const struct stat& identity) {
#ifndef _WIN32
  // Only the regular file that was read moves, not whatever the path names by now.
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || now.st_dev != identity.st_dev ||
      now.st_ino != identity.st_ino || !S_ISREG(now.st_mode)) {
    return "the file changed while it was read";
  }
#else
  (void)identity;
#endif
  std::error_code ec;
  fs::rename(path, SettingsStore::backup_path(path), ec);
  return ec ? ec.message() : std::string();
}

AppSettings SettingsStore::load() const {
  struct stat identity {};
  auto reading = read_settings(_path, identity);
  switch (reading.kind) {
    case Reading::Kind::missing:
      return {};
    case Reading::Kind::settings:
      return std::move(reading.settings);
    case Reading::Kind::unreadable:
      // Nothing is moved: what is there is not a settings file this store may set aside.
      break;
    case Reading::Kind::damaged:
      if (auto failure = set_aside(_path, identity); !failure.empty()) {
        reading.problem += "; it could not be set aside: " + failure;
      }
      break;
  }
  log::get_logger("quavir_agent.config")
      ->warn("Could not load settings ({}); backing up and re-pairing", reading.problem);
  return {};
}

void SettingsStore::save(const AppSettings& settings) const {
  const auto folder = folder_of(_path);
  fs::create_directories(folder);
  std::error_code ignored;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
  write_atomically(_path, to_settings_text(settings, NEWLINE));
}

}  // namespace quavir_agent::config
