#pragma once

// Holds calls made on another thread until the test lets them through.

#include <condition_variable>
#include <mutex>

namespace quavir_agent::testing {

class Gate {
 public:
  /// From now on, pass() waits until open().
  void close() {
    const std::lock_guard lock(_mutex);
    _closed = true;
  }
  void open() {
    const std::lock_guard lock(_mutex);
    _closed = false;
    _changed.notify_all();
  }
  /// Returns at once while the gate is open; otherwise waits until it opens.
  void pass() {
    std::unique_lock lock(_mutex);
    if (!_closed) {
      return;
    }
    ++_waiting;
    _changed.notify_all();
    _changed.wait(lock, [this] { return !_closed; });
    --_waiting;
  }
  /// Waits until a call waits at the gate.
  void wait_for_caller() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _waiting > 0; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _closed = false;
  int _waiting = 0;
};

}  // namespace quavir_agent::testing
