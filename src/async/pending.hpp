#pragma once

#include <optional>

#include "async/asio.hpp"

namespace quavir_agent::async {

/// What a handler or callback gives back: nothing when it has finished, or pending work that the
/// caller still has to wait for.
using Pending = std::optional<Awaitable<void>>;

}  // namespace quavir_agent::async
