#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/desktop_module.hpp"

class QEventLoop;
class QObject;

namespace quavir_agent::desktop {

/// A thread that runs a Qt event loop for the module's Qt objects. It makes the process's
/// QCoreApplication when there is none yet (and ends it again); with one there already (the
/// tray's), it runs an event loop of its own beside it.
///
/// Qt's messages go to `log` under the logger "qt" at DEBUG when `verbose`, and nowhere otherwise.
class QtThread {
 public:
  QtThread(ModuleLog log, bool verbose);
  /// Ends the event loop, deletes the Qt objects that are left, and joins the thread.
  ~QtThread();
  QtThread(const QtThread&) = delete;
  QtThread& operator=(const QtThread&) = delete;

  /// Runs `work` on the Qt thread. Any thread.
  void post(std::function<void()> work) const;
  /// Lives on the Qt thread: the parent of the Qt objects made for the module's callers.
  QObject* context() const noexcept { return context_; }
  const ModuleLog& log() const noexcept { return log_; }

 private:
  void _run(std::function<void()> ready);

  ModuleLog log_;
  QObject* context_ = nullptr;
  QEventLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace quavir_agent::desktop
