/*
 * Shows a window that starts simulation runs and displays what they report. A run gets two
 * callbacks that only push items onto queue_ under mutex_; a timer on the window's thread drains
 * the queue into the labels and the log, so the callbacks touch no widget. The callbacks hold a
 * plain pointer to the window, which is why a run is cancelled and dropped when the window closes,
 * as well as before the next run starts.
 */
#include "desktop/viewer.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quavir_agent::desktop {
namespace {

// Bounds the text widget only: event_log_ keeps its entries until clear_log(), so the event count
// can go past this.
constexpr int LOG_LINES = 200;

// The delay scale as typed: a decimal number with white space around it; nothing otherwise
// (text, infinite, not a number).
std::optional<double> read_delay_scale(const QString& text) {
  const auto trimmed = text.trimmed().toStdString();
  if (trimmed.empty()) {
    return std::nullopt;
  }
  double value = 0.0;
  const auto* first = trimmed.data();
  const auto* last = first + trimmed.size();
  // std::from_chars takes a leading minus but no plus.
  if (*first == '+') {
    ++first;  // "+2" is a decimal number too
  }
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  // Each test catches something else: "1e999" is out of range, "1.5x" stops before the end, and
  // "inf" parses without an error but is not finite.
  if (error != std::errc() || end != last || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A real number as the payload text form writes it: shortest round trip, with ".0" when whole.
std::string real_text(double value) {
  // The shortest form of a double needs far fewer than 64 characters, so the conversion cannot run
  // out of room.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  std::string text(buffer, end);
  // 1.0 is written as "1" and becomes "1.0"; 0.25 and 1e+30 stay as they are. The "n" in the set
  // keeps "inf" and "nan" from getting a suffix.
  if (text.find_first_of(".eEn") == std::string::npos) {
    text += ".0";
  }
  return text;
}

// The label has no parent yet: the layout it is added to gives it one, and with that an owner.
QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

}  // namespace

SimulationViewer::SimulationViewer(StartSimulation start, ModuleLog log)
    : start_(std::move(start)), log_(std::move(log)) {
  setWindowTitle(QStringLiteral("QUAVIR Simulation"));
  resize(980, 680);

  auto* main = new QVBoxLayout(this);
  main->setContentsMargins(16, 16, 16, 16);
  main->setSpacing(0);

  // Header: the widgets on the left, the extra width after them.
  auto* header = new QHBoxLayout;
  header->setSpacing(0);
  header->addWidget(caption(QStringLiteral("Scenario")));
  header->addSpacing(8);
  scenario_ = new QComboBox;
  scenario_->addItems({QStringLiteral("default"), QStringLiteral("bounce"),
                       QStringLiteral("camera-only"), QStringLiteral("manual")});
  scenario_->setMinimumContentsLength(16);
  header->addWidget(scenario_);
  header->addSpacing(16);
  header->addWidget(caption(QStringLiteral("Delay scale")));
  header->addSpacing(8);
  delay_scale_ = new QLineEdit(QStringLiteral("1.0"));
  // Room for eight zeros plus 12 pixels: with a digit 7 pixels wide, 68.
  delay_scale_->setFixedWidth(delay_scale_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 8 +
                              12);
  header->addWidget(delay_scale_);
  header->addSpacing(16);
  auto* run = new QPushButton(QStringLiteral("Run simulation"));
  header->addWidget(run);
  header->addSpacing(8);
  auto* clear = new QPushButton(QStringLiteral("Clear log"));
  header->addWidget(clear);
  header->addStretch(1);
  main->addLayout(header);

  // Current state.
  main->addSpacing(16);
  auto* state = new QGroupBox(QStringLiteral("Current state"));
  auto* grid = new QGridLayout(state);
  grid->setContentsMargins(12, 12, 12, 12);
  // Each entry holds the address of a label member, so the loop below can both make the label and
  // store it. The entries match those of `initial` by index, and the loop's bound of 6 has to
  // follow both.
  const std::pair<const char*, QLabel**> pairs[] = {
      {"App", &status_},           {"Occupancy", &occupancy_}, {"BLE", &ble_},
      {"Last payload", &payload_}, {"Resources", &resources_}, {"Events", &event_count_}};
  const char* initial[] = {"Idle", "free", "disconnected", "-", "-", "0"};
  for (int i = 0; i < 6; ++i) {
    auto* name = caption(QString::fromUtf8(pairs[i].first));
    name->setContentsMargins(0, 0, 8, 0);
    *pairs[i].second = caption(QString::fromUtf8(initial[i]));
    (*pairs[i].second)->setContentsMargins(0, 0, 18, 0);
    // Pair i takes columns 2i and 2i + 1: BLE, at i = 2, sits in columns 4 and 5.
    grid->addWidget(name, 0, 2 * i);
    grid->addWidget(*pairs[i].second, 0, 2 * i + 1);
  }
  // The pairs end at column 11; the empty column 12 takes the spare width and keeps them together
  // on the left.
  grid->setColumnStretch(12, 1);
  main->addWidget(state);
  main->addSpacing(16);

  // Body: the log and the legend, 3 : 2.
  auto* body = new QSplitter(Qt::Horizontal);
  auto* left = new QWidget;
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(4, 4, 4, 4);
  log_widget_ = new QPlainTextEdit;
  log_widget_->setReadOnly(true);
  log_widget_->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono(QStringLiteral("Menlo"), 11);
  mono.setStyleHint(QFont::Monospace);
  // QFontInfo describes the font that was really found, not the one asked for, so this notices a
  // substitute whose characters differ in width.
  if (!QFontInfo(mono).fixedPitch()) {
    mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(11);
  }
  log_widget_->setFont(mono);
  log_widget_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  left_layout->addWidget(log_widget_);
  auto* right = new QWidget;
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(4, 4, 4, 4);
  auto* legend = new QLabel(QStringLiteral("Legend"));
  QFont heading(QStringLiteral("Helvetica"), 12);
  heading.setBold(true);
  legend->setFont(heading);
  legend->setContentsMargins(0, 0, 0, 8);
  right_layout->addWidget(legend);
  auto* lines =
      new QLabel(QStringLiteral("detection.updated: snapshot del detector\n"
                                "occupancy.changed: free/busy\n"
                                "ble.payload_sent: bytes escritos al periferico fake\n"
                                "simulation.completed: fin del escenario"));
  lines->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  right_layout->addWidget(lines, 1);
  body->addWidget(left);
  body->addWidget(right);
  body->setStretchFactor(0, 3);
  body->setStretchFactor(1, 2);
  main->addWidget(body, 1);

  connect(run, &QPushButton::clicked, this, [this] { start_simulation(); });
  connect(clear, &QPushButton::clicked, this, [this] { clear_log(); });
  auto* close_window = new QShortcut(QKeySequence::Close, this);
  // Goes through close(), so the shortcut gets the same cleanup in closeEvent() as the window's
  // own button.
  connect(close_window, &QShortcut::activated, this, &QWidget::close);

  drain_ = new QTimer(this);
  // What a run reports can wait about this long before it is seen.
  drain_->setInterval(100);
  connect(drain_, &QTimer::timeout, this, [this] { drain_queue(); });
  drain_->start();
}

SimulationViewer::~SimulationViewer() {
  // closeEvent() leaves run_ empty, so this matters for a window destroyed without having been
  // closed.
  if (run_) {
    run_->cancel();
  }
}

QString SimulationViewer::log_text() const {
  return log_widget_->toPlainText();
}

QString SimulationViewer::delay_scale_text() const {
  return delay_scale_->text();
}

void SimulationViewer::set_delay_scale_text(const QString& text) {
  // Not checked here: start_simulation() reads the text and replaces it if it is no number.
  delay_scale_->setText(text);
}

void SimulationViewer::set_scenario(const QString& scenario) {
  // The box is not editable, so a name that is not in its list leaves the selection as it was.
  scenario_->setCurrentText(scenario);
}

void SimulationViewer::start_simulation() {
  if (run_ && run_->running()) {
    return;  // one run at a time
  }
  if (run_) {
    run_->cancel();  // an ended run's thread is joined before the next starts
    run_.reset();
  }
  const auto scenario = scenario_->currentText().toStdString();
  auto delay_scale = read_delay_scale(delay_scale_->text());
  // The field is rewritten too, so that it shows the scale the run really uses.
  if (!delay_scale) {
    delay_scale = 1.0;
    delay_scale_->setText(QStringLiteral("1.0"));
  }
  status_->setText(QStringLiteral("Running"));
  append_log(QString::fromStdString("Starting scenario=" + scenario +
                                    " delay_scale=" + real_text(*delay_scale)));
  SimulationCallbacks callbacks;
  callbacks.event = [this](ViewerEvent event) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(event));
  };
  // Shares the queue with the events, so the end is handled after the events queued before it.
  // nullopt is a normal end, a string the error message.
  callbacks.ended = [this](std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(failure));
  };
  run_ = start_(scenario, *delay_scale, std::move(callbacks));
}

void SimulationViewer::drain_queue() {
  for (;;) {
    Item item;
    {
      // Held only to take one item: the widgets are updated without the lock, so a run that
      // reports meanwhile does not wait for them. Items added during the pass are still taken in
      // it, as the loop ends only on an empty queue.
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // An item is an event or the end of a run. In the next branch the optional itself is the
    // condition, so it is taken only when there is a message to show.
    if (auto* event = std::get_if<ViewerEvent>(&item)) {
      _handle_event(*event);
    } else if (const auto& failure = std::get<std::optional<std::string>>(item)) {
      status_->setText(QStringLiteral("Error"));
      append_log(QString::fromStdString("ERROR: " + *failure));
    } else {
      status_->setText(QStringLiteral("Completed"));
      append_log(QStringLiteral("Simulation finished"));
    }
  }
}

void SimulationViewer::_handle_event(const ViewerEvent& event) {
  event_log_.push_back({event.topic, event});
  event_count_->setText(QString::number(event_log_.size()));
  // Gives the fallback when the event lacks the key: a payload event without "payload_hex" shows
  // "-".
  const auto text = [&](const char* key, const char* otherwise) {
    const auto it = event.texts.find(key);
    return QString::fromStdString(it == event.texts.end() ? otherwise : it->second);
  };
  // A topic that matches no branch changes no state label, but it is still counted above and
  // logged below.
  if (event.topic == "ble.connected") {
    ble_->setText(QStringLiteral("connected"));
  } else if (event.topic == "ble.disconnected") {
    ble_->setText(QStringLiteral("disconnected"));
  } else if (event.topic == "ble.payload_sent") {
    payload_->setText(text("payload_hex", "-"));
  } else if (event.topic == "detection.updated") {
    std::string joined;
    // An absent list is treated like an empty one, and both show "none"; "a" and "b" show as "a,
    // b". The loop keeps the list that value_or() returns alive until it ends.
    for (const auto& resource : event.active_resources.value_or(std::vector<std::string>{})) {
      joined += (joined.empty() ? "" : ", ") + resource;
    }
    resources_->setText(QString::fromStdString(joined.empty() ? "none" : joined));
  } else if (event.topic == "occupancy.changed") {
    occupancy_->setText(text("current_status", "unknown"));
  } else if (event.topic == "simulation.started") {
    status_->setText(QStringLiteral("Running"));
  } else if (event.topic == "simulation.completed") {
    // The end item of the run can still follow and set the status again, to "Error" if it carries
    // a message.
    status_->setText(QStringLiteral("Completed"));
  }
  append_log(QString::fromStdString(event.topic + ": " + event.payload_text));
}

// Must run on the window's thread, since it changes the widget directly.
void SimulationViewer::append_log(const QString& line) {
  if (log_) {
    log_(LogLevel::debug, "viewer", line.toStdString());
  }
  log_widget_->appendPlainText(line);
  auto* document = log_widget_->document();
  // A text with line breaks adds several blocks at once, so the excess can be more than one.
  const int excess = document->blockCount() - LOG_LINES;
  if (excess > 0) {
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::Start);
    // From the start, 203 blocks select the first 3 lines with their line ends. Down moves by
    // displayed lines, which equal blocks only because wrapping is off.
    cursor.movePosition(QTextCursor::Down, QTextCursor::KeepAnchor, excess);
    cursor.removeSelectedText();
  }
  // Comes after the trimming, which changes the maximum. The view jumps to the newest line even if
  // the user had scrolled up.
  log_widget_->verticalScrollBar()->setValue(log_widget_->verticalScrollBar()->maximum());
}

// Puts the labels back to the values the constructor gave them. A run in progress and the items in
// queue_ are left alone, so later events are counted from 0 again.
void SimulationViewer::clear_log() {
  event_log_.clear();
  event_count_->setText(QStringLiteral("0"));
  payload_->setText(QStringLiteral("-"));
  resources_->setText(QStringLiteral("-"));
  occupancy_->setText(QStringLiteral("free"));
  ble_->setText(QStringLiteral("disconnected"));
  status_->setText(QStringLiteral("Idle"));
  log_widget_->clear();
}

void SimulationViewer::closeEvent(QCloseEvent* event) {
  // A run still going is cancelled and waited for: nothing of it outlives the window.
  if (run_) {
    run_->cancel();
    run_.reset();
  }
  // Items still queued at this point are not shown. The run was dropped without holding mutex_, so
  // its callbacks could still queue their last items while it ended.
  drain_->stop();
  event->accept();
}

int run_viewer(StartSimulation start, ModuleLog log) {
  // QApplication keeps references to argc and argv, so they have to outlive it.
  static int argc = 1;
  static char name[] = "quavir-agent";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  // Declared after the application because widgets need one to exist; the reverse order of
  // destruction then removes the window first.
  SimulationViewer viewer(std::move(start), std::move(log));
  viewer.show();
  // Returns once the last window is closed, Qt's default. Its exit code is not used.
  application.exec();
  return 0;
}

}  // namespace quavir_agent::desktop
