// The tray icon of the desktop module in a real X session (Xvfb with a tray host): its threads,
// its Quit, its stop.

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "child_process.hpp"
#include "platform/desktop_loader.hpp"
#include "x_session.hpp"

namespace quavir_agent::desktop {
namespace {

QAction* action_named(QMenu* menu, const QString& text) {
  for (auto* action : menu->actions()) {
    if (action->text() == text) {
      return action;
    }
  }
  return nullptr;
}

// The tray's menu (the one with Quit, not its submenus), found among the application's widgets
// (main thread).
QMenu* tray_menu() {
  for (auto* widget : QApplication::allWidgets()) {
    if (auto* menu = qobject_cast<QMenu*>(widget);
        menu && action_named(menu, QStringLiteral("Quit"))) {
      return menu;
    }
  }
  return nullptr;
}

TEST(TraySession, PayloadsFromOtherThreadsAndQuitOnce) {
  testing::XSession desktop;
  const auto& display = desktop.display();
  ::setenv("DISPLAY", display.c_str(), 1);

  const auto load = platform::open_desktop_module(std::filesystem::path(QUAVIR_DESKTOP_MODULE));
  ASSERT_TRUE(load.module) << load.why_not;
  std::string why_not;
  auto tray = load.module->make_tray("https://dash.test", {}, why_not);
  ASSERT_TRUE(tray) << why_not;

  std::atomic<int> quits{0};
  tray->register_quit([&] { ++quits; });
  tray->set_status("QUAVIR · FREE", TrayWord::free);  // before start: kept, not shown yet
  std::atomic<bool> menu_seen{false};
  QString first_line;
  std::atomic<bool> setup_on_main{true};
  const auto main_thread = std::this_thread::get_id();

  tray->start([&] {
    setup_on_main = std::this_thread::get_id() == main_thread;
    // The menu is opened on the main thread while two threads change the text.
    QMetaObject::invokeMethod(qApp, [&] {
      auto* menu = tray_menu();
      if (menu) {
        menu->popup(QPoint(10, 10));
        menu_seen = true;
      }
    });
    std::thread other([&] {
      for (int i = 0; i < 200; ++i) {
        tray->set_status("QUAVIR · UPCOMING · " + std::to_string(i), TrayWord::upcoming);
      }
    });
    for (int i = 0; i < 200; ++i) {
      tray->set_status("QUAVIR · BUSY", TrayWord::busy);
    }
    other.join();
    tray->set_status("QUAVIR · BUSY · last", TrayWord::busy);
    // Then the user picks Quit.
    QMetaObject::invokeMethod(qApp, [&] {
      auto* menu = tray_menu();
      first_line = menu ? menu->actions().front()->text() : QString();
      if (auto* quit = menu ? action_named(menu, QStringLiteral("Quit")) : nullptr) {
        quit->trigger();
      }
    });
  });
  // start() has returned: Quit stopped the tray.
  EXPECT_FALSE(setup_on_main);
  EXPECT_TRUE(menu_seen);
  EXPECT_EQ(first_line, QStringLiteral("QUAVIR · BUSY · last"));
  EXPECT_EQ(quits.load(), 1);
  // A stop after Quit, from another thread, changes nothing.
  std::thread([&] { tray->stop(); }).join();
  tray.reset();
  EXPECT_EQ(quits.load(), 1);
}

}  // namespace
}  // namespace quavir_agent::desktop
