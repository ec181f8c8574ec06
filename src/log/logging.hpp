#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace spdlog {
class formatter;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace quavir_agent::log {

enum class Level { debug, info, warning, error };

using Logger = std::shared_ptr<spdlog::logger>;

/// Sets up the process-wide log: records at or above `level` are written to standard error, one
/// line each, "YYYY-MM-DD HH:MM:SS,mmm LEVEL name message" in local time. When standard error is
/// the journal (a systemd service's), each line is "<N>LEVEL name message" instead: N is the
/// syslog priority (7 DEBUG, 6 INFO, 4 WARNING, 3 ERROR), also at the start of every further line
/// of a message, and the journal adds the time. May be called again to change the threshold.
void configure_logging(Level level = Level::info);

/// The same, writing to `sink` instead of standard error.
void configure_logging(Level level, std::shared_ptr<spdlog::sinks::sink> sink);

/// The logger of that dotted component name ("quavir_agent.ble.client", "app"), made on first use.
Logger get_logger(const std::string& name);

/// The formatter of the log line.
std::unique_ptr<spdlog::formatter> make_line_formatter();

/// The failure's type and message, then each nested cause on a line of its own:
///   std::runtime_error: poll failed
///   caused by: std::system_error: Broken pipe
std::string describe_failure(const std::exception_ptr& failure);

/// The failure's own message (what() of a standard exception), for "…: %s" log lines and events.
std::string failure_message(const std::exception_ptr& failure);

/// Logs `message` followed by the lines of describe_failure(failure).
void log_with_stack(spdlog::logger& logger, Level level, std::string_view message,
                    const std::exception_ptr& failure);

}  // namespace quavir_agent::log
