#include "platform/watches.hpp"

namespace quavir_agent::platform {

// Nothing tells this system's changes of the wall clock here: whoever waits for a moment of it
// looks at the clock again now and then.
async::Awaitable<void> watch_clock_changes(std::function<void()>) {
  co_return;
}

// Not watched here. On Windows the lock's file is held open without leave to delete it, so the
// folder cannot go from under a running agent.
async::Awaitable<void> watch_removals(std::filesystem::path, std::vector<std::string>,
                                      std::function<async::Awaitable<void>()>) {
  co_return;
}

}  // namespace quavir_agent::platform
