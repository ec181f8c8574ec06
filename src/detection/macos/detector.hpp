#pragma once

// Camera and microphone use on macOS: CoreAudio's device properties for the microphone, the IOKit
// registry (through the `ioreg` tool) for the camera. The system is reached through the seams
// below only, so that every rule runs, and is tested, on any system.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/clock.hpp"
#include "async/process.hpp"
#include "detection/polling.hpp"

namespace quavir_agent::detection {

namespace macos {

/// A four-character code packed big-endian: the first character in bits 31 to 24.
constexpr std::uint32_t fourcc(std::string_view code) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// CoreAudio's and CoreFoundation's own names and values.
constexpr std::uint32_t kAudioObjectSystemObject = 1;
constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourcc("glob");
constexpr std::uint32_t kAudioObjectPropertyScopeInput = fourcc("inpt");
constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;
constexpr std::uint32_t kAudioHardwarePropertyDevices = fourcc("dev#");
constexpr std::uint32_t kAudioDevicePropertyDeviceIsRunningSomewhere = fourcc("gone");
constexpr std::uint32_t kAudioDevicePropertyStreamConfiguration = fourcc("slay");
constexpr std::uint32_t kAudioDevicePropertyDeviceUID = fourcc("uid ");
constexpr std::uint32_t kAudioDevicePropertyNominalSampleRate = fourcc("nsrt");
constexpr std::uint32_t kCFStringEncodingUTF8 = 0x08000100;

/// Highest sample rate, in Hz, of a headset in a call.
constexpr double BT_HFP_MAX_SAMPLE_RATE = 16000;
/// Texts in a device identifier that mark a meeting application's own audio device.
constexpr std::string_view MEETING_APP_UID_FRAGMENTS[] = {"Teams", "ZoomAudio", "WebexAudio",
                                                          "Cisco_Spark"};
constexpr std::string_view SOURCE = "macos:poll";

/// CoreAudio's AudioObjectPropertyAddress.
struct PropertyAddress {
  std::uint32_t mSelector;
  std::uint32_t mScope;
  std::uint32_t mElement;
};

/// CoreAudio's two property functions (no qualifier is ever passed). Both return CoreAudio's
/// status: 0 is success.
class CoreAudio {
 public:
  virtual ~CoreAudio() = default;
  /// AudioObjectGetPropertyDataSize.
  virtual std::int32_t get_property_data_size(std::uint32_t object, const PropertyAddress& address,
                                              std::uint32_t& data_size) const = 0;
  /// AudioObjectGetPropertyData: `data_size` is the room in `data` and becomes the bytes written.
  virtual std::int32_t get_property_data(std::uint32_t object, const PropertyAddress& address,
                                         std::uint32_t& data_size, void* data) const = 0;
};

/// The two CoreFoundation functions that the identifier query needs.
class CoreFoundation {
 public:
  virtual ~CoreFoundation() = default;
  /// CFStringGetCString: true when the whole string and its NUL fit into `buffer`.
  virtual bool get_c_string(const void* string, char* buffer, long buffer_size,
                            std::uint32_t encoding) const = 0;
  /// CFRelease.
  virtual void release(const void* object) const = 0;
};

/// What the probes use of the system. Every call blocks and runs on the detector's worker.
class System {
 public:
  virtual ~System() = default;
  /// CoreAudio, or null when it cannot be loaded.
  virtual const CoreAudio* core_audio() = 0;
  /// CoreFoundation, or null when it cannot be loaded.
  virtual const CoreFoundation* core_foundation() = 0;
  /// Runs a tool (argv[0] looked up on the search path) with its output captured, and waits at
  /// most `timeout_seconds`. Throws when it cannot be started (missing tool).
  virtual async::ProcessResult run_tool(const std::vector<std::string>& argv,
                                        async::Seconds timeout) = 0;
  /// Ends a tool run in progress and any later one (the detector is going away). Safe from any
  /// thread.
  virtual void interrupt() noexcept {}
};

// The queries, the rules and the snapshot: the detector's steps, open to its tests.
namespace detail {

// The queries: a non-zero status means "no", "none" or "empty", never a failure.
std::vector<std::uint32_t> _audio_get_devices(const CoreAudio& audio);
bool _audio_device_has_input_streams(const CoreAudio& audio, std::uint32_t device);
bool _audio_device_is_running(const CoreAudio& audio, std::uint32_t device);
std::optional<double> _get_device_sample_rate(const CoreAudio& audio, std::uint32_t device);
/// The device's persistent identifier; none when it is missing or longer than 255 UTF-8 bytes.
std::optional<std::string> _get_device_uid(const CoreAudio& audio, const CoreFoundation& foundation,
                                           std::uint32_t device);

// The rules: each logs what its Part of the system says and never throws.
/// An input-capable device is running.
bool _poll_microphone(System& system, spdlog::logger& log);
/// Both halves of a Bluetooth headset run at a call's sample rate.
bool _poll_bt_hfp_call(System& system, spdlog::logger& log);
/// A meeting application's own audio device is running (its user may be muted).
bool _poll_meeting_app_audio(System& system, spdlog::logger& log);
/// The built-in camera is active, or a video capture stream exists.
bool _poll_camera(System& system, spdlog::logger& log);

/// One snapshot: the camera probed (or `last_camera` reused), then the microphone rules.
domain::HardwareSnapshot _take_snapshot(System& system, spdlog::logger& log,
                                        bool probe_camera = true, bool last_camera = false);

}  // namespace detail

}  // namespace macos

/// The macOS detector: polls CoreAudio every poll and the camera at most every 15 s.
class MacOSHardwareDetector final : public PollingDetector {
 public:
  explicit MacOSHardwareDetector(std::shared_ptr<macos::System> system,
                                 async::Seconds poll_interval = async::Seconds(2.0));
  ~MacOSHardwareDetector() override;

 private:
  async::Awaitable<void> poll(const DetectionCallback& callback) override;

  std::shared_ptr<macos::System> system_;
  async::Seconds camera_interval_{15.0};
  bool last_camera_ = false;
  /// When the last camera probe started; none before the first, which therefore probes.
  std::optional<async::TimePoint> last_camera_check_;
};

}  // namespace quavir_agent::detection
