#include "config/store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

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
#ifndef _WIN32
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

// Why the file does not hold settings, for a person to act on. Never quotes values.
std::string read_settings(const fs::path& path, AppSettings& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "cannot read " + path.string() + ": " + std::generic_category().message(errno);
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return "cannot read " + path.string();
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return path.string() + " begins with a byte-order mark";
  }
  if (const auto bad = util::find_invalid_utf8(bytes); bad != std::string::npos) {
    return path.string() + " is not valid UTF-8 (byte " +
           hex_byte(static_cast<unsigned char>(bytes[bad])) + " at offset " + std::to_string(bad) +
           ")";
  }

  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const auto consumed = parser.write_some(bytes.data(), bytes.size(), ec);
  if (!ec) {
    parser.finish(ec);
  }
  if (ec) {
    const auto upto = std::string_view(bytes).substr(0, std::min(consumed, bytes.size()));
    const auto line = 1 + std::count(upto.begin(), upto.end(), '\n');
    const auto last_newline = upto.rfind('\n');
    const auto column =
        1 + (last_newline == std::string_view::npos ? upto.size() : upto.size() - last_newline - 1);
    return path.string() + " is not valid JSON (" + ec.message() + " at line " +
           std::to_string(line) + ", column " + std::to_string(column) + ")";
  }
  try {
    out = app_settings_from_json(parser.release());
  } catch (const ValidationError& e) {
    return path.string() + ": " + e.what();
  }
  return {};
}

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Writes `text` to a new file at `path`, owner-only from the start, and flushes it to stable
// storage: a settings file that is renamed into place before its bytes reach the disk can be
// empty after a power loss, and with it the agent token.
void write_new_file(const fs::path& path, std::string_view text) {
#ifdef _WIN32
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    fail("cannot write the settings", path, EIO);
  }
#else
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail("cannot replace the temporary settings file", path, errno);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    fail("cannot create the temporary settings file", path, errno);
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(fd);
      fail("cannot write the temporary settings file", path, error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    fail("cannot flush the temporary settings file", path, error);
  }
  if (::close(fd) != 0) {
    fail("cannot close the temporary settings file", path, errno);
  }
#endif
}

// Makes the rename itself durable. Best effort: some file systems refuse to sync a folder.
void sync_folder(const fs::path& folder) {
#ifndef _WIN32
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#else
  (void)folder;
#endif
}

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
  auto xdg = env("XDG_CONFIG_HOME");
  folder = (blank(xdg) ? home_folder(env) / ".config" : fs::path(*xdg)) / std::string(APP_NAME);
#endif
  return folder / std::string(DEFAULT_CONFIG_FILE);
}

SettingsStore::SettingsStore(std::optional<fs::path> path, RenameFile rename_file)
    : _path(path ? std::move(*path) : default_path()), _rename_file(std::move(rename_file)) {
  if (!_rename_file) {
    _rename_file = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
  }
}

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

AppSettings SettingsStore::load() const {
  std::error_code ec;
  if (!fs::exists(_path, ec)) {
    return {};
  }
  AppSettings settings;
  const auto problem = read_settings(_path, settings);
  if (problem.empty()) {
    return settings;
  }
  log::get_logger("quavir_agent.config")
      ->warn("Could not load settings ({}); backing up and re-pairing", problem);
  fs::rename(_path, backup_path(_path), ec);  // a failure leaves the file where it is
  return {};
}

void SettingsStore::save(const AppSettings& settings) const {
  const auto folder = folder_of(_path);
  fs::create_directories(folder);
  std::error_code ignored;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);

  const auto text = to_settings_text(settings, NEWLINE);
  const auto temporary = temporary_path(_path);
  write_new_file(temporary, text);
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ignored);
  _rename_file(temporary, _path);
  sync_folder(folder);
}

}  // namespace quavir_agent::config
