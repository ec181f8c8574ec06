/*
 * Runs a Qt event loop on a std::thread of its own and passes work to it as queued calls on a
 * context object that lives there. The constructor waits until the loop and context pointers are
 * set, so post() works as soon as it returns. Both pointers refer to locals of _run() and are
 * valid only while its inner block runs.
 */
#include "desktop/qt_thread.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <future>
#include <mutex>

#include <pthread.h>

namespace quavir_agent::desktop {
namespace {

// Qt's message handler is one per process: it sends Qt's lines to the log of the newest thread
// that asked for them.
std::mutex qt_messages_mutex;
ModuleLog qt_messages_log;

void route_qt_message(QtMsgType, const QMessageLogContext& context, const QString& message) {
  std::lock_guard lock(qt_messages_mutex);
  if (!qt_messages_log) {
    return;
  }
  const auto text = context.category && *context.category
                        ? std::string(context.category) + ": " + message.toStdString()
                        : message.toStdString();
  qt_messages_log(LogLevel::debug, "qt", text);
}

}  // namespace

QtThread::QtThread(ModuleLog log, bool verbose) : log_(std::move(log)) {
  {
    std::lock_guard lock(qt_messages_mutex);
    qt_messages_log = verbose ? log_ : ModuleLog();
  }
  qInstallMessageHandler(route_qt_message);
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] { _run([&started] { started.set_value(); }); });
  ready.wait();
}

QtThread::~QtThread() {
  // Queued on the same object that post() uses, so work posted earlier runs before the quit. Since
  // it is delivered inside exec(), a quit that is queued before the loop begins is not lost.
  QMetaObject::invokeMethod(
      context_, [loop = loop_] { loop->quit(); }, Qt::QueuedConnection);
  thread_.join();
  std::lock_guard lock(qt_messages_mutex);
  qt_messages_log = {};
}

void QtThread::post(std::function<void()> work) const {
  QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void QtThread::_run(std::function<void()> ready) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "quavir-qt");
#endif
  static int argc = 1;
  static char name[] = "quavir-agent";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> application;
  if (!QCoreApplication::instance()) {
    application = std::make_unique<QCoreApplication>(argc, argv);
  }
  {
    QEventLoop loop;
    QObject context;
    loop_ = &loop;
    context_ = &context;
    // Releases the constructor, so both pointers must be set before it.
    ready();
    loop.exec();
    // What was handed to deleteLater goes now; the rest with its parent, the context.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Comes after the block, so that the context and its children are gone before the application.
  application.reset();
}

}  // namespace quavir_agent::desktop
