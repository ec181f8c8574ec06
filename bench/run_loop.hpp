#pragma once

#include "async/asio.hpp"

namespace quavir_agent::bench {

/// Runs `work` on `loop` (on the calling thread) until it has ended; a failure of the work is
/// thrown here. What else waits on the loop (the Bluetooth driver's watch of the system bus)
/// stays for the next run.
inline void run(asio::io_context& loop, async::Awaitable<void> work) {
  loop.restart();
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  while (!ended && loop.run_one() > 0) {
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace quavir_agent::bench
