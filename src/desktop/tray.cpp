// The tray icon on QSystemTrayIcon. Its Qt objects live on the main thread, which runs the
// QApplication's loop inside start(); every change from another thread is queued to it.
//
// A desktop's tray host often starts after the agent (at login). Qt decides once, when its first
// tray icon is made, whether icons go to a StatusNotifierItem host over D-Bus or to an X tray,
// so the icon is only made once a host is there; until then the tray looks for one every 2 s.

#include "desktop/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#if defined(QUAVIR_TRAY_HOST_CHECK)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

#include <xcb/xcb.h>
#endif

#include "desktop/qt_platform.hpp"
#include "desktop/tray_icon.hpp"
#include "platform/tray_look.hpp"

namespace quavir_agent::desktop {
namespace {

constexpr int HOST_CHECK_MS = 2000;

#if defined(QUAVIR_TRAY_HOST_CHECK)
// A StatusNotifierItem host is registered with the session's watcher (what Qt asks too).
bool status_notifier_host() {
  auto bus = QDBusConnection::sessionBus();
  const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcher)) {
    return false;
  }
  auto ask = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                            QStringLiteral("org.freedesktop.DBus.Properties"),
                                            QStringLiteral("Get"));
  ask << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusReply<QDBusVariant> answer = bus.call(ask, QDBus::Block, 2000);
  return answer.isValid() && answer.value().variant().toBool();
}

// An X tray (the XEmbed system-tray selection of the default screen has an owner).
bool x_tray() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  auto* connection = x11 ? x11->connection() : nullptr;
  if (!connection) {
    return false;
  }
  int screen = 0;
  const QByteArray display = qgetenv("DISPLAY");
  if (const auto dot = display.lastIndexOf('.'); dot > display.lastIndexOf(':')) {
    screen = display.mid(dot + 1).toInt();
  }
  const auto name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  auto* atom = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
      nullptr);
  if (!atom) {
    return false;
  }
  auto* owner = xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
  const bool owned = owner && owner->owner != XCB_NONE;
  std::free(owner);
  std::free(atom);
  return owned;
}
#endif

bool tray_host() {
#if defined(QUAVIR_TRAY_HOST_CHECK)
  const auto platform = QGuiApplication::platformName();
  if (platform == QStringLiteral("xcb")) {
    return status_notifier_host() || x_tray();
  }
  if (platform.startsWith(QStringLiteral("wayland"))) {
    return status_notifier_host();
  }
#endif
  return QSystemTrayIcon::isSystemTrayAvailable();
}

class QtTray;

// The tray whose loop runs now, and Qt's message handler before ours.
std::atomic<QtTray*> running_tray{nullptr};
QtMessageHandler earlier_handler = nullptr;

// What Qt says right before it ends the process from inside its loop, when the X server has gone
// (xcb's and Xlib's forms).
bool x_connection_broke(const QString& message) {
  return message.startsWith(QStringLiteral("The X11 connection broke"));
}

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message);

class QtTray final : public Tray {
 public:
  QtTray(QApplication& application, std::string dashboard_url, ModuleLog log)
      : application_(application), dashboard_url_(std::move(dashboard_url)), log_(std::move(log)) {}

  ~QtTray() override {
    if (setup_.joinable()) {
      setup_.join();
    }
  }

  void set_status(std::string text, TrayWord word) override {
    {
      std::lock_guard lock(mutex_);
      payload_ = std::move(text);
      status_ = word;
    }
    QMetaObject::invokeMethod(
        &application_, [this] { _show(); }, Qt::QueuedConnection);
  }

  void set_action(std::string label, std::function<void()> picked) override {
    {
      std::lock_guard lock(mutex_);
      action_label_ = std::move(label);
      action_ = std::move(picked);
    }
    QMetaObject::invokeMethod(
        &application_, [this] { _show(); }, Qt::QueuedConnection);
  }

  void register_quit(std::function<void()> quit) override {
    std::lock_guard lock(mutex_);
    quit_ = std::move(quit);
  }

  void set_reason(std::string reason) override {
    {
      std::lock_guard lock(mutex_);
      reason_ = std::move(reason);
    }
    QMetaObject::invokeMethod(
        &application_, [this] { _show(); }, Qt::QueuedConnection);
  }

  void set_status_menu(std::vector<StatusChoice> choices, std::string checked,
                       std::function<void(std::string key, std::string text)> chosen) override {
    {
      std::lock_guard lock(mutex_);
      status_choices_ = std::move(choices);
      status_checked_ = std::move(checked);
      status_chosen_ = std::move(chosen);
      status_changed_ = true;
    }
    QMetaObject::invokeMethod(
        &application_, [this] { _show(); }, Qt::QueuedConnection);
  }

  void register_unlink(std::function<void()> unlink) override {
    {
      std::lock_guard lock(mutex_);
      unlink_ = std::move(unlink);
    }
    QMetaObject::invokeMethod(
        &application_, [this] { _show(); }, Qt::QueuedConnection);
  }

  bool shown() const override {
    std::lock_guard lock(mutex_);
    return icon_ != nullptr;
  }

  bool session_lost() const override { return lost_.load(); }

  // Qt is about to end the process because the X server went away (the main thread, inside
  // the loop): the tray is gone, and this thread is held so that the agent goes on and ends the
  // process itself after its own shutdown. Returns only when the agent has already ended.
  void hold_after_session_lost() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      icon_ = nullptr;
      menu_text_ = nullptr;
      menu_reason_ = nullptr;
      menu_action_ = nullptr;
      menu_unlink_ = nullptr;
      menu_status_ = nullptr;
    }
    lost_ = true;
    _info("The graphical session has ended: the agent goes on without a tray icon");
    setup_ended_.wait(false);  // asleep until the agent's thread has ended, no wake before
  }

  void start(std::function<void()> setup) override {
    QMenu menu;
    auto* text = menu.addAction(QString::fromStdString(std::string(STARTING_TEXT)));
    text->setEnabled(false);
    auto* reason = menu.addAction(QString());
    reason->setEnabled(false);
    reason->setVisible(false);
    menu.addSeparator();
    auto* action = menu.addAction(QString());
    action->setVisible(false);
    QMenu status_menu(QStringLiteral("Status"));
    menu.addMenu(&status_menu)->setVisible(false);
    auto* dashboard = menu.addAction(QStringLiteral("Open Dashboard"));
    menu.setDefaultAction(dashboard);
    menu.addSeparator();
    auto* unlink = menu.addAction(QStringLiteral("Unlink this computer\u2026"));
    unlink->setVisible(false);
    auto* about = menu.addAction(QStringLiteral("About"));
    menu.addSeparator();
    auto* quit = menu.addAction(QStringLiteral("Quit"));
    QObject::connect(unlink, &QAction::triggered, &menu, [this] { _confirm_unlink(); });
    QObject::connect(about, &QAction::triggered, &menu, [this] { _about(); });
    // The first line is read anew whenever the menu opens.
    QObject::connect(&menu, &QMenu::aboutToShow, &menu,
                     [this, text] { text->setText(QString::fromStdString(payload())); });
    QObject::connect(dashboard, &QAction::triggered, &menu, [this] { _open_dashboard(); });
    QObject::connect(action, &QAction::triggered, &menu, [this] { _call(&QtTray::action_); });
    QObject::connect(quit, &QAction::triggered, &menu, [this] {
      _call(&QtTray::quit_);
      stop();
    });
    std::unique_ptr<QSystemTrayIcon> icon;
    QTimer host_check;
    // The icon once a tray host is there.
    auto make_icon_when_hosted = [&] {
      if (icon || !tray_host()) {
        return;
      }
      icon = std::make_unique<QSystemTrayIcon>();
      QObject::connect(icon.get(), &QSystemTrayIcon::activated, &menu,
                       [this](QSystemTrayIcon::ActivationReason why) {
                         if (why == QSystemTrayIcon::Trigger) {
                           _click();
                         }
                       });
      icon->setContextMenu(&menu);
      {
        std::lock_guard lock(mutex_);
        icon_ = icon.get();
      }
      _show();
      icon->show();
      if (host_check.isActive()) {
        _info("A system tray has appeared: the icon is shown");
      }
    };
    host_check.setInterval(HOST_CHECK_MS);
    QObject::connect(&host_check, &QTimer::timeout, &menu, [&] {
      make_icon_when_hosted();
      if (icon) {
        host_check.stop();
      }
    });
    {
      std::lock_guard lock(mutex_);
      running_ = true;
      menu_text_ = text;
      menu_reason_ = reason;
      menu_action_ = action;
      menu_unlink_ = unlink;
      menu_status_ = &status_menu;
      status_changed_ = true;
    }
    make_icon_when_hosted();
    if (!icon) {
      _info("No system tray yet: the icon appears once the desktop shows one");
      host_check.start();
    }
    // The agent starts once the loop runs.
    QTimer::singleShot(0, &application_, [this, setup = std::move(setup)] {
      setup_ = std::thread([this, setup] {
        setup();
        setup_ended_ = true;
        setup_ended_.notify_all();
      });
    });
    running_tray = this;
    application_.exec();
    running_tray = nullptr;
    host_check.stop();
    std::lock_guard lock(mutex_);
    running_ = false;
    icon_ = nullptr;
    menu_text_ = nullptr;
    menu_reason_ = nullptr;
    menu_action_ = nullptr;
    menu_unlink_ = nullptr;
    menu_status_ = nullptr;
    if (icon) {
      icon->hide();
    }
  }

  void stop() override {
    QMetaObject::invokeMethod(
        &application_,
        [this] {
          std::lock_guard lock(mutex_);
          if (running_) {
            if (icon_) {
              icon_->hide();
            }
            application_.quit();
          }
        },
        Qt::QueuedConnection);
  }

 private:
  // Calls the function that `member` holds now, outside the lock (it may call back in).
  void _call(std::function<void()> QtTray::*member) {
    std::function<void()> function;
    {
      std::lock_guard lock(mutex_);
      function = this->*member;
    }
    if (function) {
      function();
    }
  }

  std::string payload() {
    std::lock_guard lock(mutex_);
    return payload_;
  }

  // The main thread: the icon and the menu follow the latest status and action.
  void _show() {
    std::lock_guard lock(mutex_);
    if (menu_text_) {
      menu_text_->setText(QString::fromStdString(payload_));
    }
    if (menu_reason_) {
      menu_reason_->setText(QString::fromStdString(reason_));
      menu_reason_->setVisible(!reason_.empty());
    }
    if (menu_action_) {
      menu_action_->setText(QString::fromStdString(action_label_));
      menu_action_->setVisible(!action_label_.empty());
    }
    if (menu_unlink_) {
      menu_unlink_->setVisible(static_cast<bool>(unlink_));
    }
    if (menu_status_ && status_changed_) {
      status_changed_ = false;
      _fill_status_menu();
      _check_current();
    }
    if (icon_) {
      icon_->setIcon(QPixmap::fromImage(make_icon(status_)));
      icon_->setToolTip(
          QString::fromStdString(reason_.empty() ? payload_ : payload_ + "\n" + reason_));
    }
  }

  // The "Status" submenu anew: one checkable item per choice, the current one checked (the main
  // thread, the lock held).
  // Its items are made again only when the choices change: an item whose click is being handled
  // (a dialog open) stays.
  void _fill_status_menu() {
    std::vector<std::string> shown;
    for (const auto& choice : status_choices_) {
      shown.push_back(choice.key + "\n" + choice.label);
    }
    if (shown == shown_choices_) {
      return;
    }
    shown_choices_ = std::move(shown);
    for (auto* item : menu_status_->actions()) {
      menu_status_->removeAction(item);
      item->deleteLater();
    }
    menu_status_->menuAction()->setVisible(!status_choices_.empty());
    for (const auto& choice : status_choices_) {
      auto* item = menu_status_->addAction(QString::fromStdString(choice.label));
      item->setCheckable(true);
      item->setData(QString::fromStdString(choice.key));
      QObject::connect(item, &QAction::triggered, menu_status_, [this, choice] {
        std::string text;
        if (choice.asks_text) {
          bool given = false;
          text = QInputDialog::getText(nullptr, QStringLiteral("Busy with a text"),
                                       QStringLiteral("What the display says:"), QLineEdit::Normal,
                                       QString(), &given)
                     .toStdString();
          if (!given || text.empty()) {
            _show_checked();
            return;
          }
        }
        std::function<void(std::string, std::string)> chosen;
        {
          std::lock_guard lock(mutex_);
          chosen = status_chosen_;
        }
        // The check stays on the status in force until the agent says what it is now (a text
        // it refuses changes nothing).
        _show_checked();
        if (chosen) {
          chosen(choice.key, text);
        }
      });
    }
  }

  // The check on the current choice alone (the lock held).
  void _check_current() {
    for (auto* item : menu_status_->actions()) {
      item->setChecked(item->data().toString().toStdString() == status_checked_);
    }
  }

  // Puts the check back on the current choice (a click checks its item by itself).
  void _show_checked() {
    std::lock_guard lock(mutex_);
    if (menu_status_) {
      _check_current();
    }
  }

  // A click on the icon does what the person most likely came for: the menu's action while
  // there is one (the pairing page, Pair again…), else the dashboard.
  void _click() {
    bool acted = false;
    {
      std::lock_guard lock(mutex_);
      acted = !action_label_.empty() && action_;
    }
    if (acted) {
      _call(&QtTray::action_);
    } else {
      _open_dashboard();
    }
  }

  void _confirm_unlink() {
    QMessageBox ask(QMessageBox::Question, QStringLiteral("Unlink this computer?"),
                    QStringLiteral("QUAVIR forgets this computer\u2019s link to your account: "
                                   "your calendar and Slack statuses no longer reach the display "
                                   "until you pair it again (\u201cPair again\u2026\u201d in "
                                   "this menu)."));
    QAbstractButton* unlink = ask.addButton(QStringLiteral("Unlink"), QMessageBox::AcceptRole);
    ask.setDefaultButton(ask.addButton(QMessageBox::Cancel));
    ask.exec();
    if (ask.clickedButton() == unlink) {
      _call(&QtTray::unlink_);
    }
  }

  void _about() {
    QMessageBox::about(
        nullptr, QStringLiteral("About QUAVIR"),
        QStringLiteral("<p><b>QUAVIR agent %1</b></p><p>Tells the people around your desk whether "
                       "you are free or busy, on a small display.</p><p><a href=\"%2\">%2</a></p>")
            .arg(QStringLiteral(QUAVIR_VERSION), QString::fromStdString(dashboard_url_)));
  }

  void _info(std::string_view message) const {
    if (log_) {
      log_(LogLevel::info, "app", message);
    }
  }

  void _open_dashboard() {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(dashboard_url_)));
  }

  QApplication& application_;
  const std::string dashboard_url_;
  const ModuleLog log_;
  mutable std::mutex mutex_;
  std::string payload_ = std::string(STARTING_TEXT);
  TrayWord status_ = TrayWord::offline;
  std::string action_label_;
  std::function<void()> action_;
  std::function<void()> quit_;
  std::string reason_;
  std::function<void()> unlink_;
  bool running_ = false;
  QSystemTrayIcon* icon_ = nullptr;
  QAction* menu_text_ = nullptr;
  QAction* menu_reason_ = nullptr;
  QAction* menu_action_ = nullptr;
  QAction* menu_unlink_ = nullptr;
  QMenu* menu_status_ = nullptr;
  std::vector<StatusChoice> status_choices_;
  std::string status_checked_;
  std::function<void(std::string, std::string)> status_chosen_;
  bool status_changed_ = false;
  std::vector<std::string> shown_choices_;  // the submenu's items now: key and label
  std::atomic<bool> lost_{false};
  std::atomic<bool> setup_ended_{false};
  std::thread setup_;
};

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (x_connection_broke(message)) {
    if (auto* tray = running_tray.load()) {
      tray->hold_after_session_lost();
    }
  }
  if (earlier_handler) {
    earlier_handler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

}  // namespace

std::unique_ptr<Tray> make_qt_tray(const std::string& dashboard_url, ModuleLog log,
                                   std::string& why_not) {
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
  static const bool handled = [] {
    earlier_handler = qInstallMessageHandler(on_qt_message);
    return true;
  }();
  (void)handled;
  return std::make_unique<QtTray>(*application, dashboard_url, std::move(log));
}

}  // namespace quavir_agent::desktop
