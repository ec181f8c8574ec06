/*
 * Checks the quoting of Windows command lines from two sides. One test compares single arguments
 * with their exact quoted text, the other joins a whole argument list and splits it again with a
 * small parser kept here. That parser shares no code with the quoting, so a wrong escape shows up
 * as a changed argument.
 */
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

namespace quavir_agent::platform {
namespace {

// Reads a command line back the way the Microsoft C runtime splits it (the rules that
// CommandLineToArgvW documents), so that every quoted form is checked by its round trip.
std::vector<std::string> split_like_windows(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
      ++i;
    }
    // Spaces at the end of the line must not add an empty argument.
    if (i == line.size()) {
      break;
    }
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Backslashes count as escapes only before a quote: three and a quote give one backslash
        // and a literal quote, two and a quote give one backslash and open or close quoting.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // The backslashes may have run up to a separator or the line's end, which is not part of
        // the argument.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
          arg += line[i++];
        }
      }
    }
    // Reached for "" too, so an empty argument survives.
    args.push_back(std::move(arg));
  }
  return args;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  // A final backslash is doubled only where a closing quote follows it.
  const std::pair<const char*, const char*> cases[] = {
      {"schtasks", "schtasks"},
      {"/TN", "/TN"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\Users\\Ann Lee\\AppData", "\"C:\\Users\\Ann Lee\\AppData\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
  }
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
  const std::vector<std::string> argv = {
      "C:\\Program Files\\QUAVIR\\quavir-agent.exe",
      "",
      "\"C:\\Users\\Ann Lee\\AppData\\Local\\QUAVIR\\quavir-agent.exe\"",
      "trailing\\\\",
      "ends with space\\ ",
      "& calc.exe",
      "%PATH% ^ | < >",
      "\xC3\xA9t\xC3\xA9",
      "\\\\server\\share\\",
      "\"",
      "\\\"",
  };
  EXPECT_EQ(split_like_windows(windows_command_line(argv)), argv);
}

}  // namespace
}  // namespace quavir_agent::platform
