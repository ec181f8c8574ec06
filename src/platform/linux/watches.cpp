#include "platform/watches.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "log/logging.hpp"

namespace quavir_agent::platform {

// A wall-clock timer armed far in the future with TFD_TIMER_CANCEL_ON_SET: the kernel cancels it,
// and so wakes its reader with ECANCELED, whenever the clock is set, including after a resume.
async::Awaitable<void> watch_clock_changes(std::function<void()> changed) {
  const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    log::get_logger("app")->debug("Changes of the wall clock are not watched: {}",
                                  std::generic_category().message(errno));
    co_return;
  }
  asio::posix::stream_descriptor timer(co_await asio::this_coro::executor, fd);
  for (;;) {
    itimerspec far{};
    far.it_value.tv_sec = std::time(nullptr) + 10 * 365 * 24 * 3600;
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) != 0) {
      co_return;
    }
    co_await timer.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    std::uint64_t expirations = 0;
    if (::read(fd, &expirations, sizeof(expirations)) < 0 && errno == ECANCELED) {
      changed();
    }
  }
}

// inotify on the folder: the removal of a watched entry, or of the folder itself (after which
// its watch is gone and the folder's path is watched anew, once something stands there).
async::Awaitable<void> watch_removals(std::filesystem::path folder, std::vector<std::string> names,
                                      std::function<void()> removed) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    log::get_logger("app")->debug("The agent's folder is not watched: {}",
                                  std::generic_category().message(errno));
    co_return;
  }
  asio::posix::stream_descriptor events(co_await asio::this_coro::executor, fd);
  constexpr std::uint32_t MASK =
      IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  int watch = ::inotify_add_watch(fd, folder.c_str(), MASK);
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (;;) {
    co_await events.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    bool gone = false;
    for (;;) {
      const auto got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) {
        break;
      }
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
            std::find(names.begin(), names.end(), name) != names.end()) {
          gone = true;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    if (gone) {
      removed();
      // The folder that stands there now (made again by `removed`, or by anyone) is watched;
      // the same one again when it did not go.
      if (watch >= 0) {
        ::inotify_rm_watch(fd, watch);
      }
      watch = ::inotify_add_watch(fd, folder.c_str(), MASK);
    }
  }
}

}  // namespace quavir_agent::platform
