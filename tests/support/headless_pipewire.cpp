/*
 * Starts PipeWire through a shell script under dbus-run-session, with its folders and microphone
 * configuration written beforehand, and returns from the constructor once the script has printed
 * READY. Clients reach the daemon through XDG_RUNTIME_DIR, which can be handed to a child or set
 * in this process.
 */
#include "headless_pipewire.hpp"

#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace quavir_agent::testing {
namespace fs = std::filesystem;

// dir_ is declared before runtime_dir_, so it already exists when the default "run" folder is
// derived from it.
HeadlessPipeWire::HeadlessPipeWire(std::optional<fs::path> runtime_dir)
    : runtime_dir_(runtime_dir ? *runtime_dir : dir_ / "run") {
  fs::create_directories(runtime_dir_);
  fs::permissions(runtime_dir_, fs::perms::owner_all);
  fs::create_directories(dir_ / "config/pipewire/pipewire.conf.d");
  fs::create_directories(dir_ / "state");
  // Must be written before the session starts, as PipeWire reads its configuration at startup. The
  // media class makes the null sink appear as a source, with no sound hardware needed.
  write_file(dir_ / "config/pipewire/pipewire.conf.d/test-microphone.conf", R"(
context.objects = [
  { factory = adapter
    args = {
      factory.name   = support.null-audio-sink
      node.name      = "test-microphone"
      media.class    = "Audio/Source/Virtual"
      audio.position = [ MONO ]
      object.linger  = true
    }
  }
]
)");
  ChildProcess::Options options;
  options.environment = environment();
  options.environment.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
  options.environment.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
  options.environment.push_back("QUAVIR_PW_LOGS=" + dir_.path().string());
  options.environment.push_back("QUAVIR_TEST_PID=" + std::to_string(::getpid()));
  session_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-run-session", "--", "/bin/sh",
                               QUAVIR_TEST_SUPPORT "/pipewire_session.sh"},
      options);
  // Any first line other than READY becomes the error text. Throwing here still destroys session_
  // and dir_, as both are already built.
  if (session_->line() != "READY") {
    throw std::runtime_error(session_->line());
  }
}

HeadlessPipeWire::~HeadlessPipeWire() = default;

std::vector<std::string> HeadlessPipeWire::environment() const {
  return {"XDG_RUNTIME_DIR=" + runtime_dir_.string()};
}

void HeadlessPipeWire::export_environment() const {
  ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
}

std::unique_ptr<ChildProcess> HeadlessPipeWire::record(const std::string& properties) const {
  std::vector<std::string> argv{"pw-record", "--target", "test-microphone"};
  if (!properties.empty()) {
    argv.insert(argv.end(), {"--properties", "{ " + properties + " }"});
  }
  argv.push_back("/dev/null");
  ChildProcess::Options options;
  options.wait_for_line = false;
  options.environment = environment();
  // The counter gives each recorder its own log, beginning with pw-record-1.log.
  options.output = dir_ / ("pw-record-" + std::to_string(++records_) + ".log");
  return std::make_unique<ChildProcess>(std::move(argv), options);
}

}  // namespace quavir_agent::testing
