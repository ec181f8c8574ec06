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
  QString status() const { return _status->text(); }
  QString occupancy() const { return _occupancy->text(); }
  QString ble() const { return _ble->text(); }
  QString payload() const { return _payload->text(); }
  QString resources() const { return _resources->text(); }
  QString event_count() const { return _event_count->text(); }
  QString log_text() const;
  QString delay_scale_text() const;
  void set_delay_scale_text(const QString& text);
  void set_scenario(const QString& scenario);
  std::size_t events_received() const { return _event_log.size(); }

  /// Adds a line to the log, keeping the last 200.
  void append_log(const QString& line);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  using Item = std::variant<ViewerEvent, std::optional<std::string>>;  // an event, or the end

  void _handle_event(const ViewerEvent& event);

  StartSimulation _start;
  ModuleLog _log;
  std::unique_ptr<SimulationRun> _run;
  std::mutex _mutex;
  std::deque<Item> _queue;
  std::vector<UiEventRecord> _event_log;

  QComboBox* _scenario = nullptr;
  QLineEdit* _delay_scale = nullptr;
  QLabel* _status = nullptr;
  QLabel* _occupancy = nullptr;
  QLabel* _ble = nullptr;
  QLabel* _payload = nullptr;
  QLabel* _resources = nullptr;
  QLabel* _event_count = nullptr;
  QPlainTextEdit* _log_widget = nullptr;
  QTimer* _drain = nullptr;
};

/// Opens the viewer on the calling (main) thread and returns 0 once its window has closed.
int run_viewer(StartSimulation start, ModuleLog log);

}  // namespace quavir_agent::desktop
