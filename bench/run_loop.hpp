#pragma once

#include "async/asio.hpp"

namespace quavir_agent::bench {

/// Runs `work` on `loop` (on the calling thread) until the loop has nothing left to do; a
/// failure of the work is thrown here.
inline void run(asio::io_context& loop, async::Awaitable<void> work) {
  loop.restart();
  asio::co_spawn(loop, std::move(work), [](std::exception_ptr e) {
    if (e) {
      std::rethrow_exception(e);
    }
  });
  loop.run();
}

}  // namespace quavir_agent::bench
