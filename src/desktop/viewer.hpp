#pragma once

#include <QLabel>
#include <QWidget>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/desktop_module.hpp"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QTimer;

namespace quavir_agent::desktop {

/// One received event, as the viewer keeps it.
struct UiEventRecord {
  std::string topic;
  ViewerEvent event;
};

/// The simulation viewer: a scenario and a delay scale, a run on a thread of its own, six fields
/// of current state and a log of the last 200 lines. Lives on the main thread; a run only hands
/// its events to a queue, which the window drains every 100 ms.
class SimulationViewer final : public QWidget {
 public:
  SimulationViewer(StartSimulation start, ModuleLog log);
  ~SimulationViewer() override;

  /// The run button's action.
  void start_simulation();
  /// The clear button's action.
  void clear_log();
  /// Takes what the run queued (the 100 ms timer calls it).
  void drain_queue();

  // What the window shows, for tests and people alike.
  QString status() const { return status_->text(); }
  QString occupancy() const { return occupancy_->text(); }
  QString ble() const { return ble_->text(); }
  QString payload() const { return payload_->text(); }
  QString resources() const { return resources_->text(); }
  QString event_count() const { return event_count_->text(); }
  QString log_text() const;
  QString delay_scale_text() const;
  void set_delay_scale_text(const QString& text);
  void set_scenario(const QString& scenario);
  std::size_t events_received() const { return event_log_.size(); }

  /// Adds a line to the log, keeping the last 200.
  void append_log(const QString& line);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  using Item = std::variant<ViewerEvent, std::optional<std::string>>;  // an event, or the end

  void _handle_event(const ViewerEvent& event);

  StartSimulation start_;
  ModuleLog log_;
  std::unique_ptr<SimulationRun> run_;
  std::mutex mutex_;
  std::deque<Item> queue_;
  std::vector<UiEventRecord> event_log_;

  QComboBox* scenario_ = nullptr;
  QLineEdit* delay_scale_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* occupancy_ = nullptr;
  QLabel* ble_ = nullptr;
  QLabel* payload_ = nullptr;
  QLabel* resources_ = nullptr;
  QLabel* event_count_ = nullptr;
  QPlainTextEdit* log_widget_ = nullptr;
  QTimer* drain_ = nullptr;
};

/// Opens the viewer on the calling (main) thread and returns 0 once its window has closed.
int run_viewer(StartSimulation start, ModuleLog log);

}  // namespace quavir_agent::desktop
