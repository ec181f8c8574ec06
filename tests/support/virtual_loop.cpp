/*
 * Drives an Asio context by hand against a clock that moves only when told to. Each way of moving
 * time first drains the ready handlers, since these may set nearer timers, then steps to a
 * deadline or target. run_void() joins a task to run_until(), which turns to handlers, outside
 * work or the next deadline until its condition holds.
 */
#include "virtual_loop.hpp"

#include <chrono>

namespace quavir_agent::testing {

VirtualLoop::VirtualLoop(double start_seconds) : time_(async::Seconds(start_seconds)) {}

VirtualLoop::~VirtualLoop() = default;

double VirtualLoop::now() const {
  return seconds_of(time_.now());
}

void VirtualLoop::run_ready() {
  run_ready_counted();
}

std::size_t VirtualLoop::run_ready_counted() {
  std::size_t ran = 0;
  for (;;) {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing
    // until restarted.
    context_.restart();
    const auto now_ran = context_.poll();
    if (now_ran == 0) {
      return ran;
    }
    ran += now_ran;
  }
}

void VirtualLoop::advance(double seconds) {
  const auto target = time_.now() + async::to_duration(async::Seconds(seconds));
  for (;;) {
    run_ready();
    auto next = time_.next_deadline();
    // From 1000, advance(5) with timers at 1002 and 1007 stops at 1002, leaves the loop at 1007
    // and ends at 1005. A deadline exactly on the target still counts as on the way.
    if (!next || *next > target) {
      break;
    }
    time_.advance_to(*next);
  }
  time_.advance_to(target);
  run_ready();
}

void VirtualLoop::jump(double seconds) {
  run_ready();
  time_.advance_to(time_.now() + async::to_duration(async::Seconds(seconds)));
  run_ready();
}

void VirtualLoop::run_until(const std::function<bool()>& done, double max_seconds) {
  const auto limit = time_.now() + async::to_duration(async::Seconds(max_seconds));
  // Outside work gets real time to finish, but not forever.
  const auto real_limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    run_ready();
    if (done()) {
      return;
    }
    if (time_.external_work_pending()) {
      if (std::chrono::steady_clock::now() > real_limit) {
        throw Stalled("outside work did not finish within 30 s of real time");
      }
      context_.restart();
      // The short wait returns regularly, so that done() and the real-time limit are looked at
      // again.
      context_.run_one_for(std::chrono::milliseconds(20));
      continue;
    }
    // Outside work that ended after the run above has queued its result first: run it before
    // calling the loop stalled.
    if (run_ready_counted() > 0) {
      continue;
    }
    auto next = time_.next_deadline();
    if (!next) {
      throw Stalled("the loop stalled: nothing is ready and no timer is pending");
    }
    if (*next > limit) {
      throw Stalled("the loop would pass its virtual time limit");
    }
    time_.advance_to(*next);
  }
}

void VirtualLoop::run_void(async::Awaitable<void> work, double max_seconds) {
  // The callback shares ownership of the result, so it stays valid even if run_until() throws
  // before the task ends.
  auto result = std::make_shared<std::optional<async::Task::Result>>();
  spawn(std::move(work), [result](const async::Task::Result& r) { *result = r; });
  run_until([&] { return result->has_value(); }, max_seconds);
  if ((*result)->failure) {
    std::rethrow_exception((*result)->failure);
  }
}

}  // namespace quavir_agent::testing
