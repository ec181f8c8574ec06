/*
 * Merges what two watchers report into one snapshot and hands it to the callback when it differs
 * from the last one delivered. The watchers run as tasks beside the loop and set a shared event
 * when something changes; the loop then reads their answers afresh. stop() sets its flag before
 * that event, so a waiting loop wakes, sees the flag and ends.
 */
#include "detection/linux/detector.hpp"

#include <set>

#include "async/task_scope.hpp"
#include "detection/linux/pipewire_watcher.hpp"
#include "detection/linux/video_device_watcher.hpp"

namespace quavir_agent::detection {

async::Awaitable<void> LinuxHardwareDetector::start(detection::DetectionCallback callback) {
  stopped_ = false;
  const auto executor = co_await asio::this_coro::executor;
  auto wake = [this] { wake_.set(); };
  PipeWireWatcher pipewire(options_.ignored, wake);
  VideoDeviceWatcher devices({options_.device_folder, options_.proc_root, options_.ignored}, wake);
  async::TaskScope watching(executor);
  if (options_.pipewire) {
    watching.spawn(pipewire.run());
  }
  watching.spawn(devices.run());

  // Kept until the watchers are closed, because a catch handler cannot co_await.
  std::exception_ptr failure;
  try {
    std::optional<domain::HardwareSnapshot> last;
    while (!stopped_) {
      // Cleared before the watchers are read: a change during the reading or the callback sets it
      // again, so the wait below returns at once. Clearing it afterwards would lose that change.
      wake_.clear();
      domain::HardwareSnapshot snapshot;
      snapshot.camera_in_use = pipewire.camera_in_use() || devices.camera_in_use();
      snapshot.microphone_in_use = pipewire.microphone_in_use();
      // Sorted and each once, whether PipeWire or the device files name it.
      const auto streams = pipewire.applications();
      std::set<std::string> names(streams.begin(), streams.end());
      names.insert(devices.applications().begin(), devices.applications().end());
      snapshot.applications.assign(names.begin(), names.end());
      snapshot.source = "linux:events";
      if (!last || last->camera_in_use != snapshot.camera_in_use ||
          last->microphone_in_use != snapshot.microphone_in_use ||
          last->applications != snapshot.applications) {
        last = snapshot;
        if (auto pending = callback(snapshot)) {
          co_await std::move(*pending);
        }
        continue;  // what changed while the callback ran is looked at now
      }
      co_await wake_.wait();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // After a cancellation the next wait would throw again; the reset lets close() be awaited.
  co_await asio::this_coro::reset_cancellation_state();
  co_await watching.close();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

async::Awaitable<void> LinuxHardwareDetector::stop() {
  stopped_ = true;
  wake_.set();
  co_return;
}

}  // namespace quavir_agent::detection
