// The tray icon on QSystemTrayIcon. Its Qt objects live on the main thread, which runs the
// QApplication's loop inside start(); every change from another thread is queued to it.

#include "desktop/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/qt_platform.hpp"
#include "desktop/tray_icon.hpp"
#include "desktop/tray_status.hpp"

namespace quavir_agent::desktop {
namespace {

class QtTray final : public Tray {
 public:
  QtTray(QApplication& application, std::string dashboard_url)
      : _application(application), _dashboard_url(std::move(dashboard_url)) {}

  ~QtTray() override {
    if (_setup.joinable()) {
      _setup.join();
    }
  }

  void set_status(std::string text, std::string word) override {
    {
      std::lock_guard lock(_mutex);
      _payload = std::move(text);
      _status = std::move(word);
    }
    QMetaObject::invokeMethod(
        &_application, [this] { _show(); }, Qt::QueuedConnection);
  }

  void register_quit(std::function<void()> quit) override {
    std::lock_guard lock(_mutex);
    _quit = std::move(quit);
  }

  void start(std::function<void()> setup) override {
    QSystemTrayIcon icon;
    QMenu menu;
    auto* text = menu.addAction(QString::fromStdString(std::string(STARTING_TEXT)));
    text->setEnabled(false);
    menu.addSeparator();
    auto* dashboard = menu.addAction(QStringLiteral("Open Dashboard"));
    menu.setDefaultAction(dashboard);
    menu.addSeparator();
    auto* quit = menu.addAction(QStringLiteral("Quit"));
    // The first line is read anew whenever the menu opens.
    QObject::connect(&menu, &QMenu::aboutToShow, &menu,
                     [this, text] { text->setText(QString::fromStdString(payload())); });
    QObject::connect(dashboard, &QAction::triggered, &menu, [this] { _open_dashboard(); });
    QObject::connect(&icon, &QSystemTrayIcon::activated, &menu,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) {
                         _open_dashboard();
                       }
                     });
    QObject::connect(quit, &QAction::triggered, &menu, [this] {
      std::function<void()> quit_function;
      {
        std::lock_guard lock(_mutex);
        quit_function = _quit;
      }
      if (quit_function) {
        quit_function();
      }
      stop();
    });
    icon.setIcon(QPixmap::fromImage(make_icon("OFFLINE")));
    icon.setToolTip(QString::fromStdString(std::string(STARTING_TEXT)));
    icon.setContextMenu(&menu);
    icon.show();
    {
      std::lock_guard lock(_mutex);
      _icon = &icon;
      _menu_text = text;
    }
    // The agent starts once the loop runs.
    QTimer::singleShot(0, &_application,
                       [this, setup = std::move(setup)] { _setup = std::thread(setup); });
    _application.exec();
    std::lock_guard lock(_mutex);
    _icon = nullptr;
    _menu_text = nullptr;
    icon.hide();
  }

  void stop() override {
    QMetaObject::invokeMethod(
        &_application,
        [this] {
          std::lock_guard lock(_mutex);
          if (_icon) {
            _icon->hide();
            _application.quit();
          }
        },
        Qt::QueuedConnection);
  }

 private:
  std::string payload() {
    std::lock_guard lock(_mutex);
    return _payload;
  }

  // The main thread: the icon follows the latest text.
  void _show() {
    std::lock_guard lock(_mutex);
    if (!_icon) {
      return;  // before start, only the text is kept
    }
    _icon->setIcon(QPixmap::fromImage(make_icon(_status)));
    _icon->setToolTip(QString::fromStdString(_payload));
    _menu_text->setText(QString::fromStdString(_payload));
  }

  void _open_dashboard() {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(_dashboard_url)));
  }

  QApplication& _application;
  const std::string _dashboard_url;
  std::mutex _mutex;
  std::string _payload = std::string(STARTING_TEXT);
  std::string _status = "OFFLINE";
  std::function<void()> _quit;
  QSystemTrayIcon* _icon = nullptr;
  QAction* _menu_text = nullptr;
  std::thread _setup;
};

}  // namespace

std::unique_ptr<Tray> make_qt_tray(const std::string& dashboard_url, std::string& why_not) {
  if (auto problem = prepare_qt_platform()) {
    why_not = std::move(*problem);
    return nullptr;
  }
  static int argc = 1;
  static char name[] = "quavir-agent";
  static char* argv[] = {name, nullptr};
  // The process's one application, for the rest of the process: the BLE driver's thread runs
  // beside it.
  static auto* application = new QApplication(argc, argv);
  application->setQuitOnLastWindowClosed(false);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    why_not = "this desktop has no system tray";
    return nullptr;
  }
  return std::make_unique<QtTray>(*application, dashboard_url);
}

}  // namespace quavir_agent::desktop
