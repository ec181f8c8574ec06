#include "log/logging.hpp"

#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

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

// The one sink every logger writes through; configure_logging swaps what it forwards to.
class Registry {
 public:
  Registry() : sink_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    set_output(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }

  void configure(Level level, std::shared_ptr<spdlog::sinks::sink> output) {
    std::lock_guard lock(mutex_);
    level_ = to_spdlog(level);
    set_output(std::move(output));
    for (auto& [name, logger] : loggers_) {
      logger->set_level(level_);
    }
  }

  Logger get(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& logger = loggers_[name];
    if (!logger) {
      logger = std::make_shared<spdlog::logger>(name, sink_);
      logger->set_level(level_);
    }
    return logger;
  }

 private:
  void set_output(std::shared_ptr<spdlog::sinks::sink> output) {
    output->set_formatter(make_line_formatter());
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
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // std::throw_with_nested wraps the thrown type; name the type the code threw.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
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
  configure_logging(level, std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

void configure_logging(Level level, std::shared_ptr<spdlog::sinks::sink> sink) {
  registry().configure(level, std::move(sink));
}

Logger get_logger(const std::string& name) {
  return registry().get(name);
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                               std::string("\n"));
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n %v");
  return formatter;
}

std::string describe_failure(const std::exception_ptr& failure) {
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
  logger.log(to_spdlog(level), "{}\n{}", message, describe_failure(failure));
}

}  // namespace quavir_agent::log
