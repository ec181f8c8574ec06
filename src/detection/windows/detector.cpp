/*
 * Decides whether the camera and the microphone are in use from the start and stop times recorded
 * for each application. Each poll runs _take_snapshot() on the worker, which scans one consent key
 * per capability and goes one level deeper at "NonPackaged". An unreadable entry is passed over,
 * while a failed subkey count throws through the scan and ends that poll without a snapshot.
 */
#include "detection/windows/detector.hpp"

namespace quavir_agent::detection {
namespace windows {
namespace {

// Closes an opened key on every path.
class OpenKey {
 public:
  OpenKey(Registry& registry, Registry::Key key) : registry_(registry), key_(key) {}
  // A copy would close the same key a second time when it is destroyed.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() { registry_.close(key_); }
  Registry::Key get() const { return key_; }

 private:
  Registry& registry_;
  Registry::Key key_;
};

}  // namespace

namespace detail {

bool _scan_consent_key(Registry& registry, Registry::Key key) {
  const auto count = registry.subkey_count(key);
  for (std::uint32_t index = 0; index < count; ++index) {
    const auto name = registry.subkey_name(key, index);
    // The count was taken before the loop, so a subkey removed since then may leave an index
    // without a name.
    if (!name) {
      continue;
    }
    const auto opened = registry.open(key, *name);
    if (!opened) {
      continue;
    }
    // Lives for one turn of the loop, so each subkey is closed before the next is opened, also on
    // return or throw.
    const OpenKey subkey(registry, *opened);
    if (*name == NON_PACKAGED) {
      if (_scan_consent_key(registry, subkey.get())) {
        return true;
      }
      // This key groups applications, so it is not checked for times of its own.
      continue;
    }
    const auto stop = registry.read_qword(subkey.get(), "LastUsedTimeStop");
    if (!stop) {
      continue;
    }
    const auto start = registry.read_qword(subkey.get(), "LastUsedTimeStart");
    if (!start) {
      continue;
    }
    // Start 500 with stop 0 means in use; start 500 with stop 900 means the use has ended; 0 and 0
    // means no start is recorded.
    if (*start != 0 && *stop == 0) {
      return true;
    }
  }
  return false;
}

bool _capability_in_use(Registry& registry, std::string_view capability) {
  std::string path(CONSENT_STORE);
  path += '\\';
  path += capability;
  const auto opened = registry.open(Registry::CURRENT_USER, path);
  if (!opened) {
    return false;
  }
  const OpenKey key(registry, *opened);
  return _scan_consent_key(registry, key.get());
}

domain::HardwareSnapshot _take_snapshot(Registry& registry) {
  domain::HardwareSnapshot snapshot;
  snapshot.camera_in_use = _capability_in_use(registry, WEBCAM);
  snapshot.microphone_in_use = _capability_in_use(registry, MICROPHONE);
  snapshot.source = std::string(SOURCE);
  // Stamped after both scans, so the time is that of the finished reading.
  snapshot.occurred_at = std::chrono::system_clock::now();
  return snapshot;
}

}  // namespace detail

}  // namespace windows

WindowsHardwareDetector::WindowsHardwareDetector(std::shared_ptr<windows::Registry> registry,
                                                 async::Seconds poll_interval)
    : PollingDetector(poll_interval, "win-detect",
                      log::get_logger("quavir_agent.detection.windows"),
                      "Windows detection iteration failed; continuing"),
      registry_(std::move(registry)) {}

async::Awaitable<void> WindowsHardwareDetector::poll(const DetectionCallback& callback) {
  // The job holds what it uses: it may outlive a cancelled poll.
  auto read = [registry = registry_] { return windows::detail::_take_snapshot(*registry); };
  // An exception from the scan comes out here, skips the delivery and reaches the polling loop,
  // which logs it.
  const auto snapshot = co_await async::run_on(worker(), std::move(read));
  co_await deliver(callback, snapshot);
}

}  // namespace quavir_agent::detection
