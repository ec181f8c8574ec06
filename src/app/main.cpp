#include <iostream>

#include <CLI/CLI.hpp>

#include "log/logging.hpp"

namespace {

constexpr int usage_error_status = 2;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("QUAVIR local agent", "quavir-agent");
  bool show_version = false;
  app.add_flag("--version", show_version, "Print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : usage_error_status;
  }
  if (show_version) {
    std::cout << "quavir-agent " << QUAVIR_VERSION << '\n';
    return 0;
  }
  quavir_agent::log::configure_logging();
  std::cout << app.help();
  return 0;
}
