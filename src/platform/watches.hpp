#pragma once

// Changes of the world outside that the running agent follows on its loop.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "async/asio.hpp"

namespace quavir_agent::platform {

/// Calls `changed` on the loop whenever the wall clock may have moved other than by its own pace:
/// set by hand or by a time service, or the computer woke from sleep. Runs until cancelled; ends
/// at once where the system cannot tell.
async::Awaitable<void> watch_clock_changes(std::function<void()> changed);

/// Runs `removed` on the loop, one at a time, whenever `folder` itself, one of the entries `names`
/// in it, or a folder above it is removed or moved away; then the folder that stands at its path
/// (`removed` may make it again) is watched, and `removed` runs again while there is none. Runs
/// until cancelled; ends at once where the system cannot tell.
async::Awaitable<void> watch_removals(std::filesystem::path folder, std::vector<std::string> names,
                                      std::function<async::Awaitable<void>()> removed);

}  // namespace quavir_agent::platform
