#pragma once

#include <memory>

#include "async/asio.hpp"

namespace quavir_agent::async {

/// An asynchronous mutual-exclusion lock on the event loop: not reentrant, waiters served first
/// come, first served.
///
/// Used from the loop's thread only. The lock is held by a Guard and released when the guard goes,
/// on every path. A waiter cancelled while queued never takes the lock; a guard handed to a waiter
/// that is gone before it resumes releases the lock with it.
class Lock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    /// Releases the lock early; does nothing on an empty guard.
    void release();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class Lock;
    struct State;
    explicit Guard(const std::shared_ptr<State>& state) : state_(state) {}
    std::shared_ptr<State> state_;
  };

  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  /// Takes the lock, suspending while another guard holds it or earlier waiters queue for it.
  Awaitable<Guard> acquire();
  bool locked() const;

 private:
  std::shared_ptr<Guard::State> state_;
};

}  // namespace quavir_agent::async
