// The simulation viewer's window on the offscreen platform, with scripted runs.

#include "desktop/viewer.hpp"

#include <QApplication>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quavir_agent::desktop {
namespace {

// The payload text is fixed, so the log line of an event built here reads as its topic followed by
// {'n': 1}. Leaving `resources` out means the event carries no list at all, while an empty vector
// is a list with nothing in it, which the viewer shows as "none".
ViewerEvent event(std::string topic, std::map<std::string, std::string> texts = {},
                  std::optional<std::vector<std::string>> resources = std::nullopt) {
  ViewerEvent e;
  e.topic = std::move(topic);
  e.payload_text = "{'n': 1}";
  e.texts = std::move(texts);
  e.active_resources = std::move(resources);
  return e;
}

// A run on a thread of its own that sends `script` and then waits until it is released or
// cancelled.
class ScriptedRun final : public SimulationRun {
 public:
  ScriptedRun(std::vector<ViewerEvent> script, std::optional<std::string> failure,
              SimulationCallbacks callbacks, bool hold)
      : thread_(
            [this, script = std::move(script), failure, callbacks = std::move(callbacks), hold] {
              // The script is sent from this thread without a pause and without taking the mutex,
              // so the callbacks must accept calls from outside the main thread.
              for (const auto& e : script) {
                callbacks.event(e);
              }
              std::unique_lock lock(mutex_);
              // Without `hold` the condition is true at once and the run ends by itself. With it,
              // the thread sleeps until release() or cancel() sets its flag. Both set it under the
              // mutex, so a wake-up cannot slip in between the check and the wait.
              wake_.wait(lock, [&] { return !hold || released_ || cancelled_; });
              if (cancelled_) {
                // `ended` is called with the mutex still held, so the callback must not call
                // cancel() or release() on this run, as either would block on the same mutex.
                callbacks.ended(std::string("the run was stopped"));
              } else {
                callbacks.ended(failure);
              }
              running_ = false;
            }) {}
  // The thread must be joined before the members go: destroying a joinable std::thread ends the
  // program.
  ~ScriptedRun() override { cancel(); }

  bool running() const override { return running_; }
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      // A run that has already finished is not marked as cancelled. Its thread still has to be
      // joined below.
      cancelled_ = running_.load();
    }
    wake_.notify_all();
    // The lock is released before the join, because the thread needs the mutex to leave its wait.
    // After the first join the thread is no longer joinable, so a later cancel(), including the
    // one in the destructor, neither joins nor counts again.
    if (thread_.joinable()) {
      thread_.join();
      ++cancels;
    }
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }

  // Counts joined threads over the whole process, including runs that ended by themselves and were
  // joined on destruction. Tests should therefore compare it with an earlier reading, not with a
  // fixed number.
  static inline std::atomic<int> cancels{0};

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  bool cancelled_ = false;
  std::atomic<bool> running_{true};
  // Declared last, so the mutex, the condition variable and the flags exist before the thread
  // starts using them.
  std::thread thread_;
};

class ViewerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt keeps references to argc and argv for as long as the application lives, so they are
    // static and not locals that would vanish when this function returns.
    static int argc = 1;
    static char name[] = "viewer_test";
    static char* argv[] = {name, nullptr};
    application_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete application_;
    application_ = nullptr;
  }

  // The viewer, whose runs send `script` (and then end with `failure`, or wait when `hold`).
  std::unique_ptr<SimulationViewer> viewer(std::vector<ViewerEvent> script,
                                           std::optional<std::string> failure = std::nullopt,
                                           bool hold = false) {
    // The script is copied into the lambda and again into each run, so one viewer can be started
    // several times with the same events. `this` is captured as well, so the viewer must not start
    // a run after the fixture is gone.
    auto start = [this, script, failure, hold](const std::string& scenario, double delay_scale,
                                               SimulationCallbacks callbacks) {
      starts.emplace_back(scenario, delay_scale);
      auto run = std::make_unique<ScriptedRun>(script, failure, std::move(callbacks), hold);
      last_run = run.get();
      return std::unique_ptr<SimulationRun>(std::move(run));
    };
    return std::make_unique<SimulationViewer>(start, nullptr);
  }
  // Drains until the run has ended and its end has been taken.
  static void settle(SimulationViewer& v) {
    // No Qt event loop runs in these tests, so the queue is drained by hand. The sleeps add up to
    // about a second at most. Running out of tries is not reported here; the checks that follow
    // will find the status still "Running".
    for (int i = 0; i < 500; ++i) {
      v.drain_queue();
      if (v.status() != QStringLiteral("Running")) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  static QStringList lines(const SimulationViewer& v) { return v.log_text().split('\n'); }

  std::vector<std::pair<std::string, double>> starts;
  ScriptedRun* last_run = nullptr;
  static inline QApplication* application_ = nullptr;
};

TEST_F(ViewerTest, ARunFillsTheLogInOrderAndTheFields) {
  auto v = viewer({event("app.started"), event("simulation.started"),
                   event("detection.updated", {}, std::vector<std::string>{"camera", "microphone"}),
                   event("occupancy.changed", {{"current_status", "busy"}}), event("ble.connected"),
                   event("ble.payload_sent", {{"payload_hex", "42555359"}}),
                   event("detection.updated", {}, std::vector<std::string>{}),
                   event("occupancy.changed", {{"current_status", "free"}}),
                   event("simulation.completed")});
  v->set_scenario(QStringLiteral("bounce"));
  v->set_delay_scale_text(QStringLiteral("0"));
  v->start_simulation();
  EXPECT_EQ(v->status(), QStringLiteral("Running"));
  settle(*v);
  EXPECT_EQ(starts, (std::vector<std::pair<std::string, double>>{{"bounce", 0.0}}));
  // Eleven lines: the start line, nine events and the closing line. The typed "0" is logged as
  // 0.0.
  EXPECT_EQ(lines(*v), (QStringList{"Starting scenario=bounce delay_scale=0.0",
                                    "app.started: {'n': 1}", "simulation.started: {'n': 1}",
                                    "detection.updated: {'n': 1}", "occupancy.changed: {'n': 1}",
                                    "ble.connected: {'n': 1}", "ble.payload_sent: {'n': 1}",
                                    "detection.updated: {'n': 1}", "occupancy.changed: {'n': 1}",
                                    "simulation.completed: {'n': 1}", "Simulation finished"}));
  EXPECT_EQ(v->status(), QStringLiteral("Completed"));
  // The fields show the latest value: "busy" was replaced by "free", and the list of two resources
  // by the empty one.
  EXPECT_EQ(v->occupancy(), QStringLiteral("free"));
  EXPECT_EQ(v->resources(), QStringLiteral("none"));
  EXPECT_EQ(v->ble(), QStringLiteral("connected"));
  EXPECT_EQ(v->payload(), QStringLiteral("42555359"));
  // The start and closing lines are in the log but are not events, so the count is nine.
  EXPECT_EQ(v->event_count(), QStringLiteral("9"));

  // A second run after the first has ended.
  v->start_simulation();
  settle(*v);
  EXPECT_EQ(starts.size(), 2u);
  // Starting again does not reset the count: 9 + 9 = 18.
  EXPECT_EQ(v->event_count(), QStringLiteral("18"));
}

TEST_F(ViewerTest, DelayScaleTexts) {
  // Text that is no number, is not finite or overflows, like "1e999", falls back to 1.0, and so
  // does a decimal comma. Spaces around a number are accepted, and negative values pass through
  // unchanged.
  const std::pair<const char*, double> cases[] = {
      {"abc", 1.0}, {"", 1.0},    {"inf", 1.0},     {"nan", 1.0}, {"1e999", 1.0},
      {"0", 0.0},   {"-2", -2.0}, {" 2.25 ", 2.25}, {"0.5", 0.5}, {"1,5", 1.0}};
  for (const auto& [text, expected] : cases) {
    auto v = viewer({});
    v->set_delay_scale_text(QString::fromUtf8(text));
    v->start_simulation();
    settle(*v);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back().second, expected) << text;
    // On a fallback the field itself is rewritten to "1.0", so what the user sees matches what the
    // run was given.
    if (expected == 1.0) {
      EXPECT_EQ(v->delay_scale_text(), QStringLiteral("1.0")) << text;
      EXPECT_EQ(lines(*v).front(), QStringLiteral("Starting scenario=default delay_scale=1.0"));
    }
  }
  // `starts` belongs to the fixture and gains one entry per case, so index 6 is the seventh case,
  // "-2".
  EXPECT_EQ(starts[6].second, -2.0);
}

TEST_F(ViewerTest, TheLogKeepsTheLast200Lines) {
  auto v = viewer({});
  for (int i = 1; i <= 205; ++i) {
    v->append_log(QString::number(i));
  }
  // Of 205 lines the first five are dropped, leaving 6 to 205.
  const auto all = lines(*v);
  ASSERT_EQ(all.size(), 200);
  EXPECT_EQ(all.front(), QStringLiteral("6"));
  EXPECT_EQ(all.back(), QStringLiteral("205"));
  v->append_log(QStringLiteral("two\nlines"));  // counts as two
  EXPECT_EQ(lines(*v).size(), 200);
  // Two more lines make 202, so 6 and 7 go and 8 becomes the first.
  EXPECT_EQ(lines(*v).front(), QStringLiteral("8"));
}

TEST_F(ViewerTest, AFailedRunAndAnUnknownTopic) {
  auto v = viewer({event("app.started")}, std::string("adapter gone\nfor good"));
  v->start_simulation();
  settle(*v);
  EXPECT_EQ(v->status(), QStringLiteral("Error"));
  const auto all = lines(*v);
  // The line break in the failure text makes two log lines, and the prefix stands on the first
  // alone. No "Simulation finished" line follows.
  EXPECT_EQ(all[all.size() - 2], QStringLiteral("ERROR: adapter gone"));
  EXPECT_EQ(all.back(), QStringLiteral("for good"));
  // "app.started" changes only the count and the log.
  EXPECT_EQ(v->event_count(), QStringLiteral("1"));
  EXPECT_EQ(v->occupancy(), QStringLiteral("free"));
  EXPECT_EQ(v->ble(), QStringLiteral("disconnected"));
  EXPECT_EQ(v->payload(), QStringLiteral("-"));
  EXPECT_EQ(v->resources(), QStringLiteral("-"));
}

TEST_F(ViewerTest, OneRunAtATimeClearDuringARunAndClosingCancelsIt) {
  auto v =
      viewer({event("ble.connected"), event("occupancy.changed", {{"current_status", "busy"}})},
             std::nullopt, true);
  v->start_simulation();
  // settle() would not do here: the held run keeps the status at "Running", so the loop waits for
  // the two events instead.
  for (int i = 0; i < 500 && v->event_count() != QStringLiteral("2"); ++i) {
    v->drain_queue();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(v->event_count(), QStringLiteral("2"));
  const auto before = v->log_text();
  v->start_simulation();  // still running: nothing
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(v->log_text(), before);

  // Clearing resets the shown fields even though the run's thread is still waiting.
  v->clear_log();
  EXPECT_EQ(v->log_text(), QString());
  EXPECT_EQ(v->status(), QStringLiteral("Idle"));
  EXPECT_EQ(v->occupancy(), QStringLiteral("free"));
  EXPECT_EQ(v->event_count(), QStringLiteral("0"));

  // Runs of earlier tests have already been counted, so the reading before the close is the
  // baseline.
  const int cancels = ScriptedRun::cancels;
  v->close();  // the run is cancelled and its thread waited for
  EXPECT_EQ(ScriptedRun::cancels, cancels + 1);
}

}  // namespace
}  // namespace quavir_agent::desktop
