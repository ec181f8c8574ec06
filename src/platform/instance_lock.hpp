#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quavir_agent::platform {

/// Where the agent keeps its lock and its control socket.
struct RuntimeFolder {
  std::filesystem::path path;
  /// The folder is the agent's alone (made owner-only), not the settings file's.
  bool own = false;
};

/// The one folder of the user's agent, the same whatever the environment it starts from (with
/// or without XDG_RUNTIME_DIR, from cron, su or ssh), so that one agent runs per user:
/// ".local/state/quavir-agent" in the user's home folder (HOME when it names a folder of this
/// user, else the password database's). It is the agent's own, and nobody else can write there.
/// On Windows, the folder of `settings_file`. Throws std::runtime_error when the user has no
/// home folder.
RuntimeFolder runtime_folder(const std::filesystem::path& settings_file);

/// Makes the folder when it is missing (and its missing parents, owner-only). The agent's own
/// folder is made owner-only and must be a folder of this user, not a link: anything else there
/// is refused with a std::runtime_error that names it.
void prepare_runtime_folder(const RuntimeFolder& folder);

/// One agent per user: an exclusive lock on a file, which the system lets go of when the process
/// ends in any way (a crash leaves no stale lock). The holder's process id is written in the file.
class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  /// What an attempt gives: the lock, or the process id of the agent that holds it (absent when
  /// its file does not say).
  struct Attempt {
    std::unique_ptr<InstanceLock> lock;
    std::optional<long> holder;
  };
  /// Takes the lock of `path` (the file is made owner-only when missing) without waiting. Throws
  /// std::runtime_error when the file cannot be opened or locked for another reason than a holder.
  static Attempt take(const std::filesystem::path& path);

  /// Whether an agent holds the lock of `path` now, asked without keeping it: the holder's id,
  /// 0 when its file does not say; none when nobody holds it (or there is no file).
  static std::optional<long> holder(const std::filesystem::path& path);

  /// The lock's file is still the one at its path: false once it (or its folder) was removed or
  /// replaced, when another start would take a lock of its own beside this one.
  bool in_place() const;

 private:
  struct Handle;
  explicit InstanceLock(std::unique_ptr<Handle> handle);

  std::unique_ptr<Handle> handle_;
};

}  // namespace quavir_agent::platform
