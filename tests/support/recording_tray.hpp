#pragma once

// A tray handle that only records what the agent does to it (header-only: its users link the
// app layer).

#include <functional>
#include <string>
#include <vector>

#include "app/tray.hpp"

namespace quavir_agent::testing {

class RecordingTray : public app::TrayHandle {
 public:
  void set_status(std::string text, std::string word) override {
    statuses.push_back(std::move(text));
    words.push_back(std::move(word));
  }
  void register_quit(std::function<void()> quit_function) override {
    quit = std::move(quit_function);
  }
  void start(std::function<void()>) override {}
  void stop() override {}

  /// Every status text, in order, and the colour word it came with.
  std::vector<std::string> statuses;
  std::vector<std::string> words;
  /// The registered quit function.
  std::function<void()> quit;
};

}  // namespace quavir_agent::testing
