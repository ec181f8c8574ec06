#include <memory>

#include <unistd.h>

#include "app/cli.hpp"
#include "platform/bluetooth_reset.hpp"
#include "platform/browser.hpp"
#include "platform/desktop_loader.hpp"
#if defined(__linux__)
#include "platform/linux_detector.hpp"
#endif
#include "platform/process_runner.hpp"

// The composition root of the program: the platform's real parts.
int main(int argc, char** argv) {
  using namespace quavir_agent;
  app::CompositionRoot root;
  auto processes = std::make_shared<platform::PosixProcessRunner>();
  root.environment.ble_platform.adapter_reset =
      std::make_shared<platform::BlueutilPowerCycle>(processes);
  root.environment.open_browser = platform::open_in_browser;
  root.open_ble_central = platform::open_ble_central;
#if defined(__linux__)
  root.environment.build_detector = [](const config::RuntimeSettings& runtime) {
    platform::LinuxHardwareDetector::Options options;
    options.ignored = runtime.ignored_applications;
    return std::make_unique<platform::LinuxHardwareDetector>(std::move(options));
  };
#endif
  root.environment.console_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  return app::main_with(argc, argv, root);
}
