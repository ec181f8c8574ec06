#pragma once

// The macOS detector's system as a test describes it: audio devices with their properties, and
// `ioreg` answers per class. Thread-safe: the detector calls it from its worker.

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>

#include "detection/macos/detector.hpp"
#include "gate.hpp"

namespace quavir_agent::testing {

namespace macos = detection::macos;

// CoreAudio's "no such object" and "no such property" statuses.
constexpr std::int32_t BAD_OBJECT = macos::fourcc("!obj");
constexpr std::int32_t UNKNOWN_PROPERTY = macos::fourcc("who?");

struct FakeAudioDevice {
  std::uint32_t id = 0;
  std::uint32_t input_buffers = 0;  // buffers of the input stream configuration
  bool running = false;
  std::optional<std::string> uid;
  std::optional<double> rate;
  bool gone = false;  // listed, but every query fails: it went after the list was read
};

class FakeCoreAudio final : public macos::CoreAudio {
 public:
  std::vector<FakeAudioDevice> devices;
  bool list_fails = false;
  /// The list shrinks by one device between the size query and the read.
  bool list_shrinks = false;

  std::int32_t get_property_data_size(std::uint32_t object, const macos::PropertyAddress& address,
                                      std::uint32_t& size) const override {
    if (object == macos::kAudioObjectSystemObject &&
        address.mSelector == macos::kAudioHardwarePropertyDevices) {
      if (list_fails) {
        return UNKNOWN_PROPERTY;
      }
      size = static_cast<std::uint32_t>(devices.size() * 4);
      return 0;
    }
    const auto* device = find(object);
    if (device == nullptr) {
      return BAD_OBJECT;
    }
    if (address.mSelector == macos::kAudioDevicePropertyStreamConfiguration &&
        address.mScope == macos::kAudioObjectPropertyScopeInput) {
      size = 4 + 16 * device->input_buffers;  // mNumberBuffers, then one AudioBuffer each
      return 0;
    }
    return UNKNOWN_PROPERTY;
  }

  std::int32_t get_property_data(std::uint32_t object, const macos::PropertyAddress& address,
                                 std::uint32_t& size, void* data) const override {
    if (object == macos::kAudioObjectSystemObject &&
        address.mSelector == macos::kAudioHardwarePropertyDevices) {
      if (list_fails) {
        return UNKNOWN_PROPERTY;
      }
      std::vector<std::uint32_t> ids;
      for (const auto& d : devices) {
        ids.push_back(d.id);
      }
      if (list_shrinks && !ids.empty()) {
        ids.pop_back();
      }
      const auto bytes = std::min<std::size_t>(size, ids.size() * 4);
      std::memcpy(data, ids.data(), bytes);
      size = static_cast<std::uint32_t>(bytes);
      return 0;
    }
    const auto* device = find(object);
    if (device == nullptr || address.mElement != macos::kAudioObjectPropertyElementMain) {
      return BAD_OBJECT;
    }
    const auto selector = address.mSelector;
    if (selector == macos::kAudioDevicePropertyStreamConfiguration &&
        address.mScope == macos::kAudioObjectPropertyScopeInput) {
      std::vector<unsigned char> config(4 + 16 * device->input_buffers, 0);
      const auto n = device->input_buffers;
      config[0] = static_cast<unsigned char>(n & 0xFFU);
      config[1] = static_cast<unsigned char>((n >> 8U) & 0xFFU);
      return put(config.data(), config.size(), size, data);
    }
    if (address.mScope != macos::kAudioObjectPropertyScopeGlobal) {
      return UNKNOWN_PROPERTY;
    }
    if (selector == macos::kAudioDevicePropertyDeviceIsRunningSomewhere) {
      const std::uint32_t value = device->running ? 1 : 0;
      return put(&value, sizeof value, size, data);
    }
    if (selector == macos::kAudioDevicePropertyNominalSampleRate && device->rate) {
      return put(&*device->rate, sizeof(double), size, data);
    }
    if (selector == macos::kAudioDevicePropertyDeviceUID && device->uid) {
      // The reference is the text itself; the fake CoreFoundation reads it back.
      const void* reference = &*device->uid;
      const std::lock_guard lock(mutex);
      ++references_handed_out;
      return put(static_cast<const void*>(&reference), sizeof reference, size, data);
    }
    return UNKNOWN_PROPERTY;
  }

  mutable std::mutex mutex;
  mutable int references_handed_out = 0;

 private:
  const FakeAudioDevice* find(std::uint32_t id) const {
    for (const auto& d : devices) {
      if (d.id == id) {
        return d.gone ? nullptr : &d;
      }
    }
    return nullptr;
  }
  static std::int32_t put(const void* value, std::size_t bytes, std::uint32_t& size, void* data) {
    if (size < bytes) {
      return macos::fourcc("!siz");
    }
    std::memcpy(data, value, bytes);
    size = static_cast<std::uint32_t>(bytes);
    return 0;
  }
};

class FakeCoreFoundation final : public macos::CoreFoundation {
 public:
  bool get_c_string(const void* string, char* buffer, long buffer_size,
                    std::uint32_t encoding) const override {
    if (encoding != macos::kCFStringEncodingUTF8) {
      return false;
    }
    const auto& text = *static_cast<const std::string*>(string);
    if (static_cast<long>(text.size()) + 1 > buffer_size) {
      return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
  }
  void release(const void*) const override {
    const std::lock_guard lock(mutex);
    ++released;
  }

  mutable std::mutex mutex;
  mutable int released = 0;
};

/// How one `ioreg -c <class>` run ends.
struct ToolAnswer {
  int exit_status = 0;
  std::string output;
  bool timed_out = false;
  bool missing = false;  // the tool is not installed
};

class FakeMacOSSystem final : public macos::System {
 public:
  FakeCoreAudio audio;
  FakeCoreFoundation foundation;
  bool has_core_audio = true;
  bool has_core_foundation = true;
  /// Thrown by core_audio() this many times: a poll that fails as a whole.
  int core_audio_failures = 0;

  const macos::CoreAudio* core_audio() override {
    const std::lock_guard lock(mutex);
    if (core_audio_failures > 0) {
      --core_audio_failures;
      throw std::runtime_error("CoreAudio went away");
    }
    return has_core_audio ? &audio : nullptr;
  }
  const macos::CoreFoundation* core_foundation() override {
    return has_core_foundation ? &foundation : nullptr;
  }

  async::ProcessResult run_tool(const std::vector<std::string>& argv,
                                async::Seconds timeout) override {
    gate.pass();
    std::unique_lock lock(mutex);
    runs.push_back(argv);
    timeouts.push_back(timeout.count());
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_names.emplace_back(name);
    const auto it = answers.find(argv.size() > 3 ? argv[3] : "");
    const ToolAnswer answer = it == answers.end() ? ToolAnswer{} : it->second;
    if (answer.missing) {
      throw std::runtime_error(argv[0] + ": not found on the search path");
    }
    return {answer.exit_status, answer.output, "", answer.timed_out};
  }

  // A tool held at the gate is let go, as a killed process would end.
  void interrupt() noexcept override {
    {
      const std::lock_guard lock(mutex);
      interrupted = true;
    }
    gate.open();
  }

  /// The class names of the ioreg runs so far.
  std::vector<std::string> probed_classes() {
    const std::lock_guard lock(mutex);
    std::vector<std::string> classes;
    for (const auto& argv : runs) {
      classes.push_back(argv.at(3));
    }
    return classes;
  }

  /// Tool runs wait here while it is closed; interrupt() opens it.
  Gate gate;

  std::map<std::string, ToolAnswer> answers;  // by class name
  std::vector<std::vector<std::string>> runs;
  std::vector<double> timeouts;
  std::vector<std::string> thread_names;
  bool interrupted = false;

  std::mutex mutex;
};

}  // namespace quavir_agent::testing
