#pragma once

// Writing a file of the agent's own as one whole.

#include <filesystem>
#include <string_view>

namespace quavir_agent::util {

/// Writes `text` to `path` through a temporary file and one atomic rename, so that a reader finds
/// the whole of the earlier version or of this one, never half of either; the file is made with
/// `mode` and flushed to stable storage before the rename.
///
/// Nothing planted in the folder can redirect the write: the temporary file is created afresh
/// (exclusively, links not followed) in a private folder of an unpredictable name, and a link or
/// a named pipe where `path` itself was is replaced, never followed or opened.
///
/// Throws std::filesystem::filesystem_error naming the step, the path and the system's reason
/// ("No space left on device", "Read-only file system", "Permission denied"); the earlier file
/// is then as it was, and nothing of the attempt is left behind.
void write_file_atomically(const std::filesystem::path& path, std::string_view text,
                           std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);

}  // namespace quavir_agent::util
