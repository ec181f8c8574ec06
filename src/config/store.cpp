#include "config/store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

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
#include "util/atomic_file.hpp"
#include "util/descriptor.hpp"
#include "util/utf8.hpp"

namespace quavir_agent::config {
namespace fs = std::filesystem;
#ifndef _WIN32
using util::Descriptor;
#endif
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

// A settings file is a few hundred bytes: anything this large is no settings file, and reading it
// whole would cost seconds and hundreds of megabytes. It is left where it is.
constexpr std::uintmax_t MAX_SETTINGS_BYTES = 1024 * 1024;

Reading too_large(const fs::path& path) {
  return unreadable(path.string() + " is larger than " + std::to_string(MAX_SETTINGS_BYTES) +
                    " bytes, too large for a settings file");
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
    if (error == ENOENT) {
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
  if (static_cast<std::uintmax_t>(identity.st_size) > MAX_SETTINGS_BYTES) {
    return too_large(path);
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
    if (bytes.size() > MAX_SETTINGS_BYTES) {
      return too_large(path);  // it grew while it was read
    }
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
  if (fs::file_size(path, ec) > MAX_SETTINGS_BYTES && !ec) {
    return too_large(path);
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

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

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
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG base directory rules say.
  auto xdg = env("XDG_CONFIG_HOME");
  const bool usable = !blank(xdg) && fs::path(*xdg).is_absolute();
  folder = (usable ? fs::path(*xdg) : home_folder(env) / ".config") / std::string(APP_NAME);
#endif
  return folder / std::string(DEFAULT_CONFIG_FILE);
}

SettingsStore::SettingsStore(std::optional<fs::path> path)
    : path_(path ? std::move(*path) : default_path()) {}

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

// A settings file that holds the agent token and that others may read is made owner-only (the
// file that was read, not whatever the path names by now).
static void restrict_to_owner(const fs::path& path, const struct stat& identity) {
#ifndef _WIN32
  if ((identity.st_mode & 077) == 0 || identity.st_uid != ::geteuid()) {
    return;
  }
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat now {};
  if (fd.fd < 0 || ::fstat(fd.fd, &now) != 0 || now.st_dev != identity.st_dev ||
      now.st_ino != identity.st_ino) {
    return;
  }
  const auto log = log::get_logger("quavir_agent.config");
  if (::fchmod(fd.fd, now.st_mode & 0700) != 0) {
    log->warn(
        "{} holds the agent token and others may read it; it could not be made owner-only: {}",
        path.string(), system_message(errno));
    return;
  }
  log->warn("{} holds the agent token and others could read it; it is owner-only now",
            path.string());
#else
  (void)path;
  (void)identity;
#endif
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
  auto reading = read_settings(path_, identity);
  switch (reading.kind) {
    case Reading::Kind::missing:
      return {};
    case Reading::Kind::settings:
      if (reading.settings.api.is_configured()) {
        restrict_to_owner(path_, identity);
      }
      return std::move(reading.settings);
    case Reading::Kind::unreadable:
      // Nothing is moved: what is there is not a settings file this store may set aside.
      break;
    case Reading::Kind::damaged:
      if (auto failure = set_aside(path_, identity); !failure.empty()) {
        reading.problem += "; it could not be set aside: " + failure;
      }
      break;
  }
  log::get_logger("quavir_agent.config")
      ->warn("Could not load settings ({}); backing up and re-pairing", reading.problem);
  return {};
}

// Where a save writes: the file itself, or, when the settings path is a symbolic link (settings
// kept in a synchronised folder), the file it points to, so that the link stays a link.
static fs::path save_target(const fs::path& path) {
  auto target = path;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
    const auto link = fs::read_symlink(target, ec);
    if (ec) {
      break;
    }
    target = link.is_absolute() ? link : folder_of(target) / link;
  }
  return target;
}

// Makes the missing folders of `folder`, owner-only. A folder that exists already is never
// changed: it may be the home folder or one shared with others.
static void make_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (auto f = folder; !f.empty() && !fs::exists(fs::symlink_status(f, ec)); f = f.parent_path()) {
    missing.push_back(f);
    if (f == f.parent_path()) {
      break;
    }
  }
  fs::create_directories(folder);
  for (const auto& made : missing) {
    fs::permissions(made, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
}

void SettingsStore::save(const AppSettings& settings) const {
  const auto target = save_target(path_);
  make_folders(folder_of(target));
  util::write_file_atomically(target, to_settings_text(settings, NEWLINE));
}

}  // namespace quavir_agent::config
