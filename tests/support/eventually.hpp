#pragma once

// Waiting for test peers (real processes, real daemons), which run in real time.

#include <chrono>
#include <functional>
#include <thread>

namespace quavir_agent::testing {

/// Checks `done` every 10 ms until it holds or `seconds` of real time have passed; its last
/// answer.
inline bool eventually(const std::function<bool()>& done, double seconds = 20.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace quavir_agent::testing
