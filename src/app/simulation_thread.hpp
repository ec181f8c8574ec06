#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "async/task.hpp"
#include "events/models.hpp"

namespace quavir_agent::app {

/// One simulation session on a thread of its own with its own event loop, for the simulation
/// viewer: every event is handed to `on_event` and the end to `on_end` (with the failure's text
/// when it failed), both on that thread.
class SimulationThread {
 public:
  using OnEvent = std::function<void(const events::AgentEvent&)>;
  using OnEnd = std::function<void(std::optional<std::string> failure)>;

  SimulationThread(std::string scenario, double delay_scale, OnEvent on_event, OnEnd on_end);
  /// Cancels the session, if it still runs, and waits for the thread.
  ~SimulationThread();
  SimulationThread(const SimulationThread&) = delete;
  SimulationThread& operator=(const SimulationThread&) = delete;

  bool running() const noexcept { return running_.load(); }
  /// Cancels the session (it cleans up as it ends) and waits for the thread. Any thread but the
  /// session's own; harmless once it has ended.
  void cancel();

 private:
  asio::io_context loop_;
  async::Task task_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace quavir_agent::app
