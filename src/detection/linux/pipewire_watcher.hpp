#pragma once

#include <functional>
#include <memory>

#include "async/asio.hpp"
#include "detection/linux/media_graph.hpp"

namespace quavir_agent::detection {

/// Follows the media graph of the user's PipeWire daemon (the one that PIPEWIRE_REMOTE or
/// XDG_RUNTIME_DIR leads to) on the agent's event loop: the loop waits on PipeWire's own loop
/// descriptor, so nothing runs while nothing changes.
///
/// Lives on the event loop's thread.
class PipeWireWatcher {
 public:
  /// `changed` is called on the loop whenever the answers may have changed.
  PipeWireWatcher(detection::IgnoredApplications ignored, std::function<void()> changed);
  ~PipeWireWatcher();
  PipeWireWatcher(const PipeWireWatcher&) = delete;
  PipeWireWatcher& operator=(const PipeWireWatcher&) = delete;

  bool microphone_in_use() const;
  bool camera_in_use() const;
  /// The applications that use them (MediaGraph::applications).
  std::vector<std::string> applications() const;
  /// Connected to a daemon now.
  bool connected() const;

  /// Connects and follows the graph until cancelled. Without a daemon, or after it went away
  /// (all answers then turn false), it tries again after 1 s, doubling up to 120 s.
  async::Awaitable<void> run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quavir_agent::detection
