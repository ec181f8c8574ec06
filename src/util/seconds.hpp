#pragma once

#include <chrono>

namespace quavir_agent::util {

/// A span of time in seconds, fractions included: the unit of every setting, time-out and
/// cadence.
using Seconds = std::chrono::duration<double>;

}  // namespace quavir_agent::util
