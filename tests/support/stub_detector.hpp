#pragma once

// A platform detector stand-in for agent runs and sessions (header-only: its users link the
// detection layer).

#include <optional>
#include <string>
#include <vector>

#include "async/event.hpp"
#include "async/timing.hpp"
#include "detection/base.hpp"

namespace quavir_agent::testing {

/// Polls every 2 s until stopped; optionally reports the microphone busy first, after
/// `busy_after` seconds. Its stop can be ignored, fail or never return.
class StubDetector : public detection::HardwareDetector {
 public:
  enum class Stop { honoured, ignored, fails, hangs };

  explicit StubDetector(std::optional<double> busy_after = std::nullopt,
                        Stop stop_behaviour = Stop::honoured)
      : busy_after_(busy_after), stop_(stop_behaviour) {}

  async::Awaitable<void> start(detection::DetectionCallback callback) override {
    started = true;
    if (busy_after_) {
      co_await async::sleep(async::Seconds(*busy_after_));
      domain::HardwareSnapshot busy;
      busy.microphone_in_use = true;
      busy.applications = applications;
      if (auto pending = callback(busy)) {
        co_await std::move(*pending);
      }
    }
    while (!stopped_ || stop_ == Stop::ignored) {
      co_await async::sleep(async::Seconds(2.0));
    }
  }

  async::Awaitable<void> stop() override {
    if (stop_ == Stop::hangs) {
      async::Event never;
      co_await never.wait();
    }
    stopped_ = true;
    if (stop_ == Stop::fails) {
      throw std::runtime_error("detector stop failed");
    }
  }

  bool started = false;
  /// The applications the busy report names.
  std::vector<std::string> applications;

 private:
  std::optional<double> busy_after_;
  Stop stop_;
  bool stopped_ = false;
};

}  // namespace quavir_agent::testing
