#include "platform/watches.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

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

namespace {

// The inotify watches of a folder and of every folder above it.
class FolderWatches {
 public:
  FolderWatches(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}

  // Watches the folder's entries and itself, and each folder above it moved or removed (a
  // parent renamed takes the folder away with it); false when the folder is not there.
  bool renew() {
    for (const int watch : watches_) {
      ::inotify_rm_watch(fd_, watch);
    }
    watches_.clear();
    const int own =
        ::inotify_add_watch(fd_, folder_.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (own < 0) {
      return false;
    }
    watches_.push_back(own);
    own_ = own;
    for (auto above = folder_.parent_path(); above.has_relative_path();
         above = above.parent_path()) {
      if (const int watch =
              ::inotify_add_watch(fd_, above.c_str(), IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
          watch >= 0) {
        watches_.push_back(watch);
      }
    }
    return true;
  }
  int own() const noexcept { return own_; }

 private:
  int fd_;
  std::filesystem::path folder_;
  std::vector<int> watches_;
  int own_ = -1;
};

}  // namespace

// inotify on the folder and the folders above it: the removal of a watched entry, or of the folder
// itself or one above it (after which the folder's path is watched anew, once something stands
// there: `removed` makes it again, and runs again while it is gone once more). Removals that come
// while `removed` runs are read after it, and so run it once more.
async::Awaitable<void> watch_removals(std::filesystem::path folder, std::vector<std::string> names,
                                      std::function<async::Awaitable<void>()> removed) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    log::get_logger("app")->debug("The agent's folder is not watched: {}",
                                  std::generic_category().message(errno));
    co_return;
  }
  asio::posix::stream_descriptor events(co_await asio::this_coro::executor, fd);
  FolderWatches watches(fd, folder);
  watches.renew();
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
        const bool own_entry = event->wd == watches.own() &&
                               std::find(names.begin(), names.end(), name) != names.end();
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 || own_entry) {
          gone = true;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    if (!gone) {
      continue;
    }
    // Taken away again while it was being made: asked again, a few times at most.
    for (int attempt = 0; attempt < 10; ++attempt) {
      co_await removed();
      if (watches.renew()) {
        break;
      }
    }
  }
}

}  // namespace quavir_agent::platform
