#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quavir_agent::platform {

/// `argument` written so that a Windows program's C runtime (and CommandLineToArgvW) reads it
/// back as one argument, unchanged: quoted when it is empty or holds white space or a quote,
/// with the backslashes before a quote, and before the closing quote, doubled. UTF-8 in and out.
std::string quote_windows_argument(std::string_view argument);

/// The command line of `argv` for CreateProcessW: each argument quoted as above, separated by
/// one space.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace quavir_agent::platform
