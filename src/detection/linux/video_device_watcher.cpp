#include "detection/linux/video_device_watcher.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <system_error>

#include <sys/inotify.h>
#include <unistd.h>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/task_scope.hpp"
#include "async/timing.hpp"
#include "log/logging.hpp"

namespace quavir_agent::detection {

namespace {

// Whether the events read into `data` tell of device nodes that came or went, or of lost events.
// The fields are copied out: a coroutine's frame does not keep a buffer's alignment.
bool devices_changed_in(const char* data, std::size_t size) {
  bool changed = false;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    std::uint32_t mask = 0;
    std::uint32_t length = 0;
    std::memcpy(&mask, data + at + offsetof(inotify_event, mask), sizeof(mask));
    std::memcpy(&length, data + at + offsetof(inotify_event, len), sizeof(length));
    changed |= (mask & (IN_CREATE | IN_DELETE | IN_Q_OVERFLOW)) != 0;
    at += sizeof(inotify_event) + length;
  }
  return changed;
}

}  // namespace

VideoDeviceWatcher::VideoDeviceWatcher(Options options, std::function<void()> changed)
    : options_(std::move(options)), changed_(std::move(changed)) {}

VideoDeviceWatcher::~VideoDeviceWatcher() {
  if (inotify_ >= 0) {
    ::close(inotify_);
  }
}

void VideoDeviceWatcher::_watch_devices() {
  for (int watch : device_watches_) {
    ::inotify_rm_watch(inotify_, watch);
  }
  device_watches_.clear();
  for (const auto& device : detection::video_devices(options_.device_folder)) {
    // Reading a node's opens needs read permission on it; a node we may not read is not ours.
    const int watch = ::inotify_add_watch(inotify_, device.c_str(), IN_OPEN | IN_CLOSE);
    if (watch >= 0) {
      device_watches_.push_back(watch);
    }
  }
}

void VideoDeviceWatcher::_scan() {
  const auto users = detection::find_video_users(options_.proc_root,
                                                 detection::video_devices(options_.device_folder),
                                                 ::getuid(), ::getpid(), options_.ignored);
  std::set<std::string> names;
  for (const auto& user : users) {
    names.insert(user.name.empty() ? user.program : user.name);
  }
  names.erase(std::string());
  std::vector<std::string> applications(names.begin(), names.end());
  const bool in_use = !users.empty();
  if (in_use != in_use_ || applications != applications_) {
    in_use_ = in_use;
    applications_ = std::move(applications);
    changed_();
  }
}

async::Awaitable<void> VideoDeviceWatcher::run() {
  auto log = log::get_logger("quavir_agent.detection.linux");
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) {
    log->warn("Camera detection of direct device use is off: {}",
              std::error_code(errno, std::generic_category()).message());
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  // The descriptor stays ours: the stream works on a copy of it.
  asio::posix::stream_descriptor events(executor, ::dup(inotify_));
  ::inotify_add_watch(inotify_, options_.device_folder.c_str(), IN_CREATE | IN_DELETE);
  _watch_devices();
  _scan();

  // Events are read as they come; the look at the processes waits for quiet (ScanSchedule).
  detection::ScanSchedule schedule(options_.settle, 3.0 * options_.settle);
  async::Event activity;
  auto read_events = [&]() -> async::Awaitable<void> {
    std::array<char, 4096> buffer;
    for (;;) {
      co_await events.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      bool devices_changed = false;
      for (;;) {
        const auto got = ::read(inotify_, buffer.data(), buffer.size());
        if (got <= 0) {
          break;
        }
        devices_changed |= devices_changed_in(buffer.data(), static_cast<std::size_t>(got));
      }
      if (devices_changed) {
        _watch_devices();
      }
      schedule.activity(async::monotonic());
      activity.set();
    }
  };
  auto look = [&]() -> async::Awaitable<void> {
    for (;;) {
      co_await activity.wait();
      activity.clear();
      while (const auto due = schedule.due()) {
        const async::Seconds wait = *due - async::monotonic();
        if (wait > async::Seconds::zero()) {
          co_await async::sleep(wait);
          continue;  // more may have happened meanwhile
        }
        schedule.scanned();
        _scan();
      }
    }
  };
  async::TaskScope looking(executor);
  looking.spawn(look());
  std::exception_ptr ended;  // only a cancellation or a failed read end the reading
  try {
    co_await read_events();
  } catch (...) {
    ended = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await looking.close();
  std::rethrow_exception(ended);
}

}  // namespace quavir_agent::detection
