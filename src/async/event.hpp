#pragma once

#include <memory>

#include "async/asio.hpp"
#include "async/clock.hpp"

namespace quavir_agent::async {

/// An event flag on the event loop: waiters suspend until it is set.
///
/// Used from the loop's thread only. Setting wakes every waiter queued at that moment, even if the
/// flag is cleared again before they resume. A waiter cancelled while waiting is removed and leaves
/// no trace.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const;

  /// Returns at once when the flag is set, else suspends until it is.
  Awaitable<void> wait();
  /// Like wait(), for at most `seconds`; true when the flag was set in time.
  Awaitable<bool> wait_for(Seconds seconds);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Runs `op` until it ends or `flag` is set, whichever comes first: true when `op` ended, false
/// when the flag came first (op is then cancelled and waited for). A failure of `op` reaches the
/// caller.
Awaitable<bool> unless_set(Awaitable<void> op, Event& flag);

}  // namespace quavir_agent::async
