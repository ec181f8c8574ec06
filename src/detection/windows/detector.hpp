#pragma once

// Camera and microphone use on Windows: the per-application records of the capability access
// manager in the current user's registry. The registry is reached through the seam below only,
// so that the scan runs, and is tested, on any system.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/clock.hpp"
#include "detection/polling.hpp"

namespace quavir_agent::detection {

namespace windows {

/// Where the records are kept, under HKEY_CURRENT_USER.
constexpr std::string_view CONSENT_STORE =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore";
constexpr std::string_view WEBCAM = "webcam";
constexpr std::string_view MICROPHONE = "microphone";
/// The subkey that holds the classic desktop applications.
constexpr std::string_view NON_PACKAGED = "NonPackaged";
constexpr std::string_view SOURCE = "windows:registry";

/// The registry functions the scan uses (RegOpenKeyExW, RegQueryInfoKeyW, RegEnumKeyExW,
/// RegQueryValueExW, RegCloseKey), with names and paths in UTF-8. Every call blocks and runs on
/// the detector's worker.
class Registry {
 public:
  /// An open key; 0 is HKEY_CURRENT_USER, which is never closed.
  using Key = std::uintptr_t;
  static constexpr Key CURRENT_USER = 0;

  virtual ~Registry() = default;
  /// Opens `path` (a subkey name or a backslash-separated path) below `parent` for reading;
  /// none when it is missing or cannot be read.
  virtual std::optional<Key> open(Key parent, std::string_view path) = 0;
  /// The number of subkeys; throws std::system_error when it cannot be read.
  virtual std::uint32_t subkey_count(Key key) = 0;
  /// The name of the subkey at `index`; none when it cannot be read.
  virtual std::optional<std::string> subkey_name(Key key, std::uint32_t index) = 0;
  /// A 64-bit number value; none when it is missing or holds anything else.
  virtual std::optional<std::uint64_t> read_qword(Key key, std::string_view name) = 0;
  virtual void close(Key key) noexcept = 0;
};

// The scan's steps, open to its tests.
namespace detail {

/// True when an application under the open `key` (or under its "NonPackaged" subkey) uses the
/// device now: its last start is recorded and its last stop is not. Throws when a key's number
/// of subkeys cannot be read; every key it opened is closed on every path.
bool _scan_consent_key(Registry& registry, Registry::Key key);

/// The scan of one capability ("webcam", "microphone"); a capability key that cannot be opened
/// means "not in use".
bool _capability_in_use(Registry& registry, std::string_view capability);

/// One snapshot: the camera read first, then the microphone.
domain::HardwareSnapshot _take_snapshot(Registry& registry);

}  // namespace detail

}  // namespace windows

/// The Windows detector: reads both capabilities afresh at every poll.
class WindowsHardwareDetector final : public PollingDetector {
 public:
  explicit WindowsHardwareDetector(std::shared_ptr<windows::Registry> registry,
                                   async::Seconds poll_interval = async::Seconds(2.0));

 private:
  async::Awaitable<void> poll(const DetectionCallback& callback) override;

  std::shared_ptr<windows::Registry> registry_;
};

}  // namespace quavir_agent::detection
