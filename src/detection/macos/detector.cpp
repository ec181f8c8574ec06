/*
 * Turns CoreAudio properties and ioreg output into one camera and microphone snapshot per poll.
 * Small query helpers read single device properties, the _poll_ rules combine them into yes or no
 * answers, and _take_snapshot joins the rules. The detector runs that snapshot on its worker,
 * because the system calls block, and then delivers it to the callback. Between camera probes it
 * repeats the last camera answer, while the microphone rules are evaluated afresh on each poll.
 */
#include "detection/macos/detector.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>

#include "async/clock.hpp"
#include "async/worker.hpp"
#include "util/utf8.hpp"

namespace quavir_agent::detection {
namespace macos {
namespace {

// The limit applies to each ioreg run, so a camera check whose two runs both time out takes about
// 4 s.
constexpr async::Seconds TOOL_TIMEOUT_S{2.0};
constexpr std::size_t UID_BUFFER_SIZE = 256;

PropertyAddress global(std::uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A rate of 0 is no call rate; 8000 and 16000 pass, 44100 does not.
bool at_call_rate(double rate) {
  return rate > 0 && rate <= BT_HFP_MAX_SAMPLE_RATE;
}

// A run of ioreg: its output when it exited with 0, none when it exited otherwise; throws when
// it could not run or ran out of time.
std::optional<std::string> run_ioreg(System& system, const std::vector<std::string>& argv) {
  auto result = system.run_tool(argv, TOOL_TIMEOUT_S);
  if (result.timed_out) {
    throw std::runtime_error("ioreg timed out after 2 s");
  }
  if (result.exit_status != 0) {
    return std::nullopt;
  }
  // A member of a local is not moved by return on its own; without the move the whole output would
  // be copied.
  return std::move(result.output);
}

// The lambda takes unsigned char because std::isspace is undefined for negative values, which a
// plain char above 127 may become.
bool has_visible_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) == 0; });
}

}  // namespace

namespace detail {

// Asks for the size first and then for the data. Each identifier takes 4 bytes, so a size of 12
// makes room for 3; a size below 4 makes room for none and yields an empty list.
std::vector<std::uint32_t> _audio_get_devices(const CoreAudio& audio) {
  const auto address = global(kAudioHardwarePropertyDevices);
  std::uint32_t size = 0;
  if (audio.get_property_data_size(kAudioObjectSystemObject, address, size) != 0 || size == 0) {
    return {};
  }
  std::vector<std::uint32_t> devices(size / 4, 0);
  // Goes in as the room available and comes back as the bytes written.
  std::uint32_t written = static_cast<std::uint32_t>(devices.size() * 4);
  if (devices.empty() ||
      audio.get_property_data(kAudioObjectSystemObject, address, written, devices.data()) != 0) {
    return {};
  }
  // A device that went between the two calls leaves the list shorter than the room given.
  devices.resize(std::min<std::size_t>(devices.size(), written / 4));
  return devices;
}

bool _audio_device_has_input_streams(const CoreAudio& audio, std::uint32_t device) {
  const PropertyAddress address{kAudioDevicePropertyStreamConfiguration,
                                kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (audio.get_property_data_size(device, address, size) != 0 || size < 4) {
    return false;
  }
  std::vector<unsigned char> data(size, 0);
  // The call may lower size, so it is checked again before the first four bytes are read as the
  // count.
  if (audio.get_property_data(device, address, size, data.data()) != 0 || size < 4) {
    return false;
  }
  // The number of buffers heads the stream configuration (little-endian on every Mac).
  const std::uint32_t buffers =
      static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8U |
      static_cast<std::uint32_t>(data[2]) << 16U | static_cast<std::uint32_t>(data[3]) << 24U;
  return buffers > 0;
}

bool _audio_device_is_running(const CoreAudio& audio, std::uint32_t device) {
  const auto address = global(kAudioDevicePropertyDeviceIsRunningSomewhere);
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  return audio.get_property_data(device, address, size, &value) == 0 && value != 0;
}

std::optional<double> _get_device_sample_rate(const CoreAudio& audio, std::uint32_t device) {
  const auto address = global(kAudioDevicePropertyNominalSampleRate);
  double rate = 0.0;
  std::uint32_t size = sizeof rate;
  if (audio.get_property_data(device, address, size, &rate) != 0) {
    return std::nullopt;
  }
  return rate;
}

std::optional<std::string> _get_device_uid(const CoreAudio& audio, const CoreFoundation& foundation,
                                           std::uint32_t device) {
  const auto address = global(kAudioDevicePropertyDeviceUID);
  const void* string = nullptr;
  std::uint32_t size = sizeof string;
  if (audio.get_property_data(device, address, size, static_cast<void*>(&string)) != 0 ||
      string == nullptr) {
    return std::nullopt;
  }
  std::array<char, UID_BUFFER_SIZE> buffer{};
  const bool converted = foundation.get_c_string(
      string, buffer.data(), static_cast<long>(buffer.size()), kCFStringEncodingUTF8);
  // The string is released before the conversion result is looked at, so the failing path does not
  // leak it.
  foundation.release(string);
  if (!converted) {
    return std::nullopt;
  }
  // The text ends at the first NUL, and strnlen keeps the search inside the buffer.
  return util::decode_utf8_lossy(
      std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
}

// Missing CoreAudio and an unexpected exception both count as no microphone in use, so the rules
// after this one still get their turn.
bool _poll_microphone(System& system, spdlog::logger& log) {
  const auto* audio = system.core_audio();
  if (audio == nullptr) {
    log.warn("CoreAudio not available; mic detection disabled");
    return false;
  }
  try {
    for (const auto device : _audio_get_devices(*audio)) {
      // Both conditions must hold for the same device: a running device without input streams,
      // such as plain speakers, does not count.
      if (_audio_device_has_input_streams(*audio, device) &&
          _audio_device_is_running(*audio, device)) {
        return true;
      }
    }
  } catch (...) {
    log::log_with_stack(log, log::Level::error,
                        "CoreAudio mic check raised an unexpected exception",
                        std::current_exception());
  }
  return false;
}

// Looks for an identifier ending in ":input" whose twin with the same stem ends in ":output", both
// at a call's rate. For example "X:input" at 16000 Hz with "X:output" at 16000 Hz is a call; with
// the output at 44100 Hz it is not. All rates are collected before any pair is tested, since the
// output half may be listed after the input half.
bool _poll_bt_hfp_call(System& system, spdlog::logger& log) {
  const auto* audio = system.core_audio();
  const auto* foundation = system.core_foundation();
  if (audio == nullptr || foundation == nullptr) {
    return false;
  }
  try {
    // Identifier → rate; the identifiers in the order the device list first gave them.
    std::map<std::string, double, std::less<>> rates;
    std::vector<std::string> order;
    for (const auto device : _audio_get_devices(*audio)) {
      auto uid = _get_device_uid(*audio, *foundation, device);
      const auto rate = _get_device_sample_rate(*audio, device);
      if (!uid || uid->empty() || !rate) {
        continue;
      }
      // For a repeated identifier the last rate wins but its first place in the order stays. The
      // map gets a copy of the text, so it can be moved into the order afterwards.
      if (rates.insert_or_assign(*uid, *rate).second) {
        order.push_back(std::move(*uid));
      }
    }
    static constexpr std::string_view input_end = ":input";
    for (const auto& uid : order) {
      const double rate = rates.at(uid);
      if (!ends_with(uid, input_end) || !at_call_rate(rate)) {
        continue;
      }
      const auto twin = uid.substr(0, uid.size() - input_end.size()) + ":output";
      const auto found = rates.find(twin);
      if (found != rates.end() && at_call_rate(found->second)) {
        log.debug("BT HFP call: input={} {:.0f}Hz, output={} {:.0f}Hz", uid, rate, twin,
                  found->second);
        return true;
      }
    }
  } catch (...) {
    log::log_with_stack(log, log::Level::debug, "BT HFP call check failed",
                        std::current_exception());
  }
  return false;
}

// Unlike the microphone rule this one does not ask for input streams, so a matching device counts
// even if it only plays sound.
bool _poll_meeting_app_audio(System& system, spdlog::logger& log) {
  const auto* audio = system.core_audio();
  const auto* foundation = system.core_foundation();
  if (audio == nullptr || foundation == nullptr) {
    return false;
  }
  try {
    for (const auto device : _audio_get_devices(*audio)) {
      if (!_audio_device_is_running(*audio, device)) {
        continue;
      }
      const auto uid = _get_device_uid(*audio, *foundation, device);
      if (!uid || uid->empty()) {
        continue;
      }
      for (const auto fragment : MEETING_APP_UID_FRAGMENTS) {
        // The match is case-sensitive and may sit anywhere in the identifier.
        if (uid->find(fragment) != std::string::npos) {
          log.debug("Meeting-app device active: {} (device {})", *uid, device);
          return true;
        }
      }
    }
  } catch (...) {
    log::log_with_stack(log, log::Level::debug, "Meeting-app audio check failed",
                        std::current_exception());
  }
  return false;
}

// Tries two sources in turn. A failed or timed-out run is logged at debug level and leads on to
// the next source, and when neither gives an answer the camera counts as not in use.
bool _poll_camera(System& system, spdlog::logger& log) {
  // Apple Silicon's built-in camera says itself whether any process has it open.
  try {
    const std::vector<std::string> primary{"ioreg", "-r", "-c", "AppleH13CamIn", "-d", "2"};
    // Any output from a successful run settles the answer, even a no, and the second source is
    // then not asked. Empty output or a non-zero exit falls through to it.
    if (const auto output = run_ioreg(system, primary); output && !output->empty()) {
      return output->find("\"FrontCameraActive\" = Yes") != std::string::npos ||
             output->find("\"FrontCameraStreaming\" = Yes") != std::string::npos;
    }
  } catch (const std::exception& e) {
    log.debug("AppleH13CamIn camera check failed: {}", e.what());
  }
  // Video capture streams exist while any camera (USB, Intel machines) captures.
  try {
    const std::vector<std::string> fallback{"ioreg", "-r", "-c", "IOVideoDeviceStream", "-d", "1"};
    if (const auto output = run_ioreg(system, fallback)) {
      // Output made only of whitespace means that no stream was listed.
      return has_visible_character(*output);
    }
  } catch (const std::exception& e) {
    log.debug("IOVideoDeviceStream camera check failed: {}", e.what());
  }
  return false;
}

domain::HardwareSnapshot _take_snapshot(System& system, spdlog::logger& log, bool probe_camera,
                                        bool last_camera) {
  domain::HardwareSnapshot snapshot;
  snapshot.camera_in_use = probe_camera ? _poll_camera(system, log) : last_camera;
  // The rules run in this order and stop at the first yes, so the later ones are skipped once the
  // microphone is known to be in use.
  snapshot.microphone_in_use = _poll_microphone(system, log) || _poll_bt_hfp_call(system, log) ||
                               _poll_meeting_app_audio(system, log);
  snapshot.source = std::string(SOURCE);
  // Stamped after the probes, so the time a slow ioreg run took is already included.
  snapshot.occurred_at = std::chrono::system_clock::now();
  return snapshot;
}

}  // namespace detail

}  // namespace macos

MacOSHardwareDetector::MacOSHardwareDetector(std::shared_ptr<macos::System> system,
                                             async::Seconds poll_interval)
    : PollingDetector(poll_interval, "macos-detect",
                      log::get_logger("quavir_agent.detection.macos"),
                      "macOS detection iteration failed; continuing"),
      system_(std::move(system)) {}

MacOSHardwareDetector::~MacOSHardwareDetector() {
  // A camera probe still waiting for ioreg is ended, so that the worker is joined at once.
  system_->interrupt();
}

async::Awaitable<void> MacOSHardwareDetector::poll(const DetectionCallback& callback) {
  // Taken before the probe, so the interval runs from one probe's start to the next. With polls
  // starting every 2 s from 0, the camera is probed at 0 s and next at 16 s, the first poll at
  // least 15 s later.
  const auto now = async::monotonic();
  const bool probe_camera = !last_camera_check_ || now - *last_camera_check_ >= camera_interval_;
  // The job holds what it uses: it may outlive a cancelled poll.
  auto probe = [system = system_, log = log_, probe_camera, last = last_camera_] {
    return macos::detail::_take_snapshot(*system, *log, probe_camera, last);
  };
  auto snapshot = co_await async::run_on(worker(), std::move(probe));
  // Reached only when the job finished; a poll that is cancelled or throws leaves the check time
  // alone, and the next one probes again. The state is stored before delivery, so a failing
  // callback does not cause an early probe.
  if (probe_camera) {
    last_camera_ = snapshot.camera_in_use;
    last_camera_check_ = now;
  }
  co_await deliver(callback, snapshot);
}

}  // namespace quavir_agent::detection
