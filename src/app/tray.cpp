#include "app/tray.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/agent.hpp"

namespace quavir_agent::app {

desktop::TrayWord tray_word(domain::StatusWord word) noexcept {
  switch (word) {
    case domain::StatusWord::busy:
      return desktop::TrayWord::busy;
    case domain::StatusWord::upcoming:
      return desktop::TrayWord::upcoming;
    case domain::StatusWord::free:
      break;
  }
  return desktop::TrayWord::free;
}

namespace {

// Set on one thread, waited for with a time-out on another.
struct DoneFlag {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;

  void set() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  bool wait_for(async::Seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return done; });
  }
};

}  // namespace

int run_with_tray(desktop::Tray& tray, const TrayAgentRun& run_agent, async::Seconds wait,
                  bool* finished) {
  // Shared with the background thread, which may outlive this call.
  auto exit_code = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<DoneFlag>();

  tray.start([&tray, run_agent, exit_code, done] {
    try {
      exit_code->store(run_agent(tray));
    } catch (const std::exception& e) {
      std::cerr << "quavir-agent: error: " << e.what() << std::endl;
      exit_code->store(EXIT_RUN_FAILED);
    } catch (...) {
      std::cerr << "quavir-agent: error: the agent failed" << std::endl;
      exit_code->store(EXIT_RUN_FAILED);
    }
    done->set();
    if (tray.session_lost()) {
      // The tray's loop is held inside Qt for good: the agent has ended in order, and the
      // process ends with it here.
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      std::_Exit(exit_code->load());
    }
    tray.stop();
  });

  const bool ended = done->wait_for(wait);
  if (finished) {
    *finished = ended;
  }
  return exit_code->load();
}

}  // namespace quavir_agent::app
