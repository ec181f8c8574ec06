#pragma once

// A tray that only records what the agent does to it (header-only: its users link the
// app layer).

#include <functional>
#include <string>
#include <vector>

#include "app/tray.hpp"

namespace quavir_agent::testing {

class RecordingTray : public desktop::Tray {
 public:
  void set_status(std::string text, desktop::TrayWord word) override {
    statuses.push_back(std::move(text));
    words.push_back(word);
  }
  void set_action(std::string label, std::function<void()> picked) override {
    action_labels.push_back(label);
    action_label = std::move(label);
    action = std::move(picked);
  }
  void register_quit(std::function<void()> quit_function) override {
    quit = std::move(quit_function);
  }
  void set_reason(std::string text) override { reasons.push_back(std::move(text)); }
  void register_unlink(std::function<void()> unlink_function) override {
    unlink = std::move(unlink_function);
  }
  void set_status_menu(std::vector<desktop::StatusChoice> choices, std::string checked,
                       std::function<void(std::string, std::string)> chosen) override {
    status_choices = std::move(choices);
    status_checked = std::move(checked);
    status_chosen = std::move(chosen);
  }
  void start(std::function<void()>) override {}
  void stop() override {}
  bool shown() const override { return icon_shown; }
  bool session_lost() const override { return false; }

  /// Every status text, in order, and the colour word it came with.
  std::vector<std::string> statuses;
  std::vector<desktop::TrayWord> words;
  /// The menu item the agent added, and what it does ("" and none when none).
  std::string action_label;
  std::vector<std::string> action_labels;  // every label set, in order
  std::function<void()> action;
  /// Whether the icon is on a tray.
  bool icon_shown = true;
  /// The registered quit function.
  std::function<void()> quit;
  /// Every reason shown, in order ("" clears it).
  std::vector<std::string> reasons;
  /// The registered unlink function (none: not offered).
  std::function<void()> unlink;
  /// The "Status" submenu: its choices, the checked one's key, and what a pick calls.
  std::vector<desktop::StatusChoice> status_choices;
  std::string status_checked;
  std::function<void(std::string, std::string)> status_chosen;
};

}  // namespace quavir_agent::testing
