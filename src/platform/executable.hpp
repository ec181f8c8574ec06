#pragma once

#include <filesystem>

namespace quavir_agent::platform {

/// The running executable's real path (links followed); empty when the system cannot tell.
std::filesystem::path running_executable();

}  // namespace quavir_agent::platform
