#pragma once

// A notifier that records what the agent shows and withdraws (header-only).

#include <optional>
#include <string>
#include <vector>

#include "platform/notifier.hpp"

namespace quavir_agent::testing {

class RecordingNotifier : public platform::Notifier {
 public:
  struct Shown {
    std::string key;
    platform::NoticeKind kind = platform::NoticeKind::request;
    std::string summary;
    std::string body;
    std::optional<platform::NotificationAction> action;
  };
  /// What happened, in order: the shown notifications, and the withdrawals.
  struct Record {
    std::vector<Shown> shown;
    std::vector<std::string> withdrawn;
    /// "show:<key>" and "withdraw:<key>", in order.
    std::vector<std::string> steps;
  };

  explicit RecordingNotifier(Record& record) : record_(record) {}
  void show(const std::string& key, platform::NoticeKind kind, const std::string& summary,
            const std::string& body, std::optional<platform::NotificationAction> action) override {
    record_.shown.push_back({key, kind, summary, body, std::move(action)});
    record_.steps.push_back("show:" + key);
  }
  void withdraw(const std::string& key) override {
    record_.withdrawn.push_back(key);
    record_.steps.push_back("withdraw:" + key);
  }

 private:
  Record& record_;
};

}  // namespace quavir_agent::testing
