#include <memory>

#include "app/cli.hpp"
#include "platform/process_runner.hpp"

// The composition root of the program: the platform's real parts.
int main(int argc, char** argv) {
  using namespace quavir_agent;
  app::CompositionRoot root;
  root.environment.ble_platform.processes = std::make_shared<platform::PosixProcessRunner>();
  return app::main_with(argc, argv, root);
}
