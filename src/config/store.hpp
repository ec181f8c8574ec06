#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace quavir_agent::config {

/// Looks up an environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

/// The process's own environment.
Environment process_environment();

/// The per-user settings file for `env`: on Linux $XDG_CONFIG_HOME (when set and not blank) or
/// ~/.config, then "quavir-agent/config.json"; on macOS and Windows the platform's per-user
/// configuration folder for the application.
std::filesystem::path default_settings_path(const Environment& env);

/// Finds, reads, validates and writes the settings file.
///
/// Used from the event loop's thread; its file operations are short and synchronous. The store
/// keeps no copy: every load reads the file again.
class SettingsStore {
 public:
  /// Uses `path`, or default_path() when none is given.
  explicit SettingsStore(std::optional<std::filesystem::path> path = std::nullopt);

  const std::filesystem::path& path() const noexcept { return path_; }
  static std::filesystem::path default_path();

  /// The settings in the file, or the defaults when there is none. A file that cannot be read or
  /// does not hold valid settings is logged, set aside under its backup name, and the defaults
  /// are returned. Never fails.
  AppSettings load() const;

  /// Writes the whole record through a temporary file in a private folder beside it and an
  /// atomic rename, owner-only, flushed to stable storage. Throws std::filesystem::filesystem_error
  /// when the folder cannot be made, the temporary file cannot be written or the rename fails; the
  /// settings file is then as it was.
  void save(const AppSettings& settings) const;

  /// "config.json" → "config.corrupt"; a name without an extension gets ".corrupt" appended.
  static std::filesystem::path backup_path(const std::filesystem::path& path);
  /// "config.json" → "config.json.tmp": the temporary file where a private folder cannot be made
  /// (Windows).
  static std::filesystem::path temporary_path(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

}  // namespace quavir_agent::config
