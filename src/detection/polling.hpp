#pragma once

#include <memory>
#include <string>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/worker.hpp"
#include "detection/base.hpp"
#include "log/logging.hpp"

namespace quavir_agent::detection {

/// A detector that polls: each poll runs its blocking probes on a worker thread of the detector's
/// own, hands the snapshot to the callback on the event loop, then waits the poll interval or until
/// stop() comes, whichever is first.
///
/// A poll that fails, callback included, is logged with its cause and only that poll is lost. A
/// probe running when stop() comes runs to its end and its snapshot is still delivered; a cancelled
/// start() ends at once, and a probe still running then has its result dropped. The worker thread
/// is joined when the detector is destroyed.
class PollingDetector : public HardwareDetector {
 public:
  ~PollingDetector() override;

  async::Awaitable<void> start(DetectionCallback callback) final;
  async::Awaitable<void> stop() final;

 protected:
  /// `worker_name` names the worker thread; `failure_message` is the ERROR line of a failed poll.
  PollingDetector(async::Seconds poll_interval, const std::string& worker_name, log::Logger log,
                  std::string failure_message);

  /// One poll: probe (on worker()) and deliver.
  virtual async::Awaitable<void> poll(const DetectionCallback& callback) = 0;

  /// Hands `snapshot` to the callback and waits for the pending work it returns, if any.
  static async::Awaitable<void> deliver(const DetectionCallback& callback,
                                        const domain::HardwareSnapshot& snapshot);

  /// The worker thread's executor, for async::run_on. A job must not use the detector itself:
  /// it may still run after start() has been cancelled.
  async::Executor worker();

  log::Logger log_;

 private:
  struct Worker;

  async::Seconds poll_interval_;
  std::string failure_message_;
  std::unique_ptr<async::Event> stop_event_;
  std::unique_ptr<Worker> executor_;
};

/// Names the calling thread (as the debugger and `ps -L` show it; cut to what the system allows).
void name_this_thread(const std::string& name) noexcept;

}  // namespace quavir_agent::detection
