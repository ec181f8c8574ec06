/*
 * Gives out named loggers that share one sink, and turns exceptions into text. The loggers write
 * to the registry's dist_sink, which forwards to the current output, so configure_logging can
 * redirect loggers handed out earlier. Filtering is left to each logger's own level. The default
 * output uses a journal layout when standard error is the systemd journal, else a timed one.
 * describe_failure follows a chain of nested exceptions, while failure_message takes just the
 * outermost.
 */
#include "log/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quavir_agent::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// trace and critical have no counterpart in Level, so they show as their nearest neighbours; off
// and n_levels are not severities of a message and end as NOTSET.
const char* name_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    case spdlog::level::off:
    case spdlog::level::n_levels:
      break;
  }
  return "NOTSET";
}

class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = name_of(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// The syslog priority of a level, as the journal reads it from a line's "<N>" prefix.
char priority_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return '7';
    case spdlog::level::info:
      return '6';
    case spdlog::level::warn:
      return '4';
    default:
      return '3';
  }
}

// Lines for the journal: "<N>LEVEL name message", without a time (the journal keeps its own);
// every further line of a message carries the priority too, so that none of them is taken for
// an INFO line.
class JournalFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const char prefix[] = {'<', priority_of(msg.level), '>'};
    dest.append(prefix, prefix + 3);
    const std::string_view level = name_of(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(' ');
    // The prefix is repeated after each newline: a warning "a\nb" from logger x is written as
    // "<4>WARNING x a", then "<4>b".
    for (const char c : std::string_view(msg.payload.data(), msg.payload.size())) {
      dest.push_back(c);
      if (c == '\n') {
        dest.append(prefix, prefix + 3);
      }
    }
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<JournalFormatter>();
  }
};

// Standard error is the stream systemd connected to the journal (JOURNAL_STREAM names it).
bool stderr_is_journal() {
#ifdef _WIN32
  return false;
#else
  // systemd names the journal stream it connected as "device:inode" in JOURNAL_STREAM; a standard
  // error redirected since (by a wrapper script, say) no longer matches.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) {
    return false;
  }
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  // The %c catches anything after the second number: "8:123" converts two values and is accepted,
  // "8:123x" converts three and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat info {};
  return ::fstat(STDERR_FILENO, &info) == 0 &&
         static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
#endif
}

// The one sink every logger writes through; configure_logging swaps what it forwards to.
class Registry {
 public:
  Registry() : sink_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    // Lets loggers work before configure_logging is called: info and above, to standard error.
    set_output(std::make_shared<spdlog::sinks::stderr_sink_mt>(), make_line_formatter());
  }

  void configure(Level level, std::shared_ptr<spdlog::sinks::sink> output,
                 std::unique_ptr<spdlog::formatter> formatter = make_line_formatter()) {
    // Covers level_ and loggers_ together, so a logger that another thread creates in get()
    // meanwhile ends up with the new level either way.
    std::lock_guard lock(mutex_);
    level_ = to_spdlog(level);
    set_output(std::move(output), std::move(formatter));
    for (auto& [name, logger] : loggers_) {
      logger->set_level(level_);
    }
  }

  Logger get(const std::string& name) {
    std::lock_guard lock(mutex_);
    // operator[] leaves an empty pointer for a new name, filled in here; later calls with that
    // name get the same logger.
    auto& logger = loggers_[name];
    if (!logger) {
      logger = std::make_shared<spdlog::logger>(name, sink_);
      logger->set_level(level_);
    }
    return logger;
  }

 private:
  void set_output(std::shared_ptr<spdlog::sinks::sink> output,
                  std::unique_ptr<spdlog::formatter> formatter) {
    // The output is set up before it is installed, so no line reaches it through this sink in
    // another layout. set_sinks replaces the whole list, so the previous output gets nothing more
    // from here.
    output->set_formatter(std::move(formatter));
    output->set_level(spdlog::level::trace);
    sink_->set_sinks({std::move(output)});
  }

  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink_;
  spdlog::level::level_enum level_ = spdlog::level::info;
  std::unordered_map<std::string, Logger> loggers_;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'd buffer, hence free as the deleter; if it fails, the raw type
  // name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // std::throw_with_nested wraps the thrown type; name the type the code threw.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  // For "std::_Nested_exception<std::runtime_error>", 42 characters long, the wrapper takes 23 and
  // the closing bracket 1, which leaves the 18 of "std::runtime_error".
  if (name.starts_with(wrapper) && name.ends_with('>')) {
    name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  }
  return name;
}

void describe_into(const std::exception_ptr& failure, std::string& out, int depth) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    out += type_name(typeid(e));
    out += ": ";
    out += e.what();
    // The nested part is a separate base class, so it takes a dynamic_cast to find it. Its pointer
    // is null when nothing was being handled at the throw. The depth limit bounds the recursion:
    // the outermost failure has depth 0, so at most 32 causes follow it.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        nested && nested->nested_ptr() && depth < 32) {
      out += "\ncaused by: ";
      describe_into(nested->nested_ptr(), out, depth + 1);
    }
  } catch (...) {
    out += "unknown failure";
  }
}

}  // namespace

void configure_logging(Level level) {
  registry().configure(
      level, std::make_shared<spdlog::sinks::stderr_sink_mt>(),
      stderr_is_journal() ? std::make_unique<JournalFormatter>() : make_line_formatter());
}

void configure_logging(Level level, std::shared_ptr<spdlog::sinks::sink> sink) {
  // The given sink is itself changed: it gets the line formatter and trace as its level, whatever
  // it had before.
  registry().configure(level, std::move(sink));
}

Logger get_logger(const std::string& name) {
  return registry().get(name);
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                               std::string("\n"));
  // The flag has to be added before set_pattern, which parses the pattern with the custom flags
  // known by then. %e has three digits, so 42 ms shows as ",042".
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n %v");
  return formatter;
}

std::string describe_failure(const std::exception_ptr& failure) {
  // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
  if (!failure) {
    return "no failure";
  }
  std::string out;
  describe_into(failure, out, 0);
  return out;
}

std::string failure_message(const std::exception_ptr& failure) {
  if (!failure) {
    return "no failure";
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void log_with_stack(spdlog::logger& logger, Level level, std::string_view message,
                    const std::exception_ptr& failure) {
  // The message is passed as an argument, not as the format string, so braces in it are printed as
  // they are. The failure is described even when the logger's level then drops the line.
  logger.log(to_spdlog(level), "{}\n{}", message, describe_failure(failure));
}

}  // namespace quavir_agent::log
