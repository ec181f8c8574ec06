#pragma once

// Holds calls made on another thread until the test lets them through.

#include <condition_variable>
#include <mutex>

namespace quavir_agent::testing {

class Gate {
 public:
  /// From now on, pass() waits until open().
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  /// Returns at once while the gate is open; otherwise waits until it opens.
  void pass() {
    std::unique_lock lock(mutex_);
    if (!closed_) {
      return;
    }
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
    --waiting_;
  }
  /// Waits until a call waits at the gate.
  void wait_for_caller() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int waiting_ = 0;
};

}  // namespace quavir_agent::testing
