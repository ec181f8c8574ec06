#pragma once

#include <optional>

#include "async/clock.hpp"

namespace quavir_agent::async {

/// Switches the process's Clock to virtual time for this object's lifetime.
///
/// Under virtual time the clock stands still until advanced, and timers fire only when the clock
/// has reached their deadline. Meant for tests (see the virtual loop of the test support), one at
/// a time; creating a second one while one is alive throws std::logic_error.
class VirtualTime {
 public:
  explicit VirtualTime(Seconds start = Seconds(1000.0));
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  Clock::time_point now() const;
  /// Moves the clock forward to `t`; an earlier `t` leaves it where it is.
  void advance_to(Clock::time_point t);
  /// The earliest deadline of a pending timer wait that lies after now().
  std::optional<Clock::time_point> next_deadline() const;
  /// True while a worker-thread job started from the loop is still running.
  bool external_work_pending() const;
};

}  // namespace quavir_agent::async
