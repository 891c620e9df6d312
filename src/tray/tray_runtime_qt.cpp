// The Qt runtime behind TrayRuntime: the application object, Qt's messages
// while its platform plugin starts (a failed start is one line, not a core
// dump), and the lost display while it runs.

#include "tray/startup_error.h"
#include "tray/tray_qt.h"

#include <QApplication>
#include <QGuiApplication>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantiro::tray {

namespace {

// Qt's platform plugins for a desktop session; the others (offscreen, vnc,
// ...) need neither variable.
bool wants_desktop_display() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  const std::string platform = chosen != nullptr ? chosen : "";
  return platform.empty() || platform.rfind("xcb", 0) == 0 || platform.rfind("wayland", 0) == 0;
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// What Qt says while its platform plugin starts. Without a display it ends
// with a fatal message that calls abort() (a core dump, and advice to
// reinstall); the reason is its first warning. Held back meanwhile, so that
// a failed start is the one line, and passed on as they came otherwise.
struct PlatformStart {
  struct Held {
    QtMsgType type;
    std::string category;
    QString message;
  };
  QtMessageHandler previous = nullptr;
  std::vector<Held> held;
  QString reason;

  void pass_on() const {
    for (const auto& entry : held) {
      const QMessageLogContext context(nullptr, 0, nullptr, entry.category.c_str());
      if (previous != nullptr) previous(entry.type, context, entry.message);
    }
  }
};
PlatformStart* platform_start = nullptr;

void on_platform_start_message(QtMsgType type, const QMessageLogContext& context,
                               const QString& message) {
  if (type == QtFatalMsg) {
    const QString reason = platform_start->reason.isEmpty() ? message : platform_start->reason;
    report_startup_error("no graphical session: " + reason.toStdString());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  const std::string category = context.category != nullptr ? context.category : "";
  // The plugin loader's own warning only repeats that the platform failed.
  if ((type == QtWarningMsg || type == QtCriticalMsg) && platform_start->reason.isEmpty() &&
      category != "qt.qpa.plugin") {
    platform_start->reason = message;
  }
  platform_start->held.push_back({type, category, message});
}

// The display lost while running. Qt's X11 and Wayland platforms say so in
// one warning and then call exit() at once: nothing of the program's own
// runs after it, and QCoreApplication::aboutToQuit is not emitted.
QtMessageHandler running_previous = nullptr;
std::function<void()>* display_lost_action = nullptr;
std::atomic_flag display_lost_seen = ATOMIC_FLAG_INIT;

bool tells_display_lost(const QString& message) {
  return message.startsWith(QLatin1String("The X11 connection broke")) ||
         message.startsWith(QLatin1String("The Wayland connection broke")) ||
         message.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

void on_running_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (running_previous != nullptr) running_previous(type, context, message);
  if (type != QtWarningMsg || display_lost_action == nullptr || !tells_display_lost(message)) {
    return;
  }
  if (display_lost_seen.test_and_set()) {
    // Another thread found it first and ends the process once done.
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (*display_lost_action) (*display_lost_action)();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

TrayRuntime::TrayRuntime(int& argc, char** argv) : _impl(std::make_unique<Impl>()) {
  if (wants_desktop_display() && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    throw std::runtime_error("no graphical session: DISPLAY and WAYLAND_DISPLAY are not set");
  }
  // Both must be set before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  {
    PlatformStart start;
    platform_start = &start;
    start.previous = qInstallMessageHandler(on_platform_start_message);
    _impl->app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(start.previous);
    platform_start = nullptr;
    start.pass_on();
  }
  QApplication::setApplicationName(QStringLiteral("Vantiro"));
  // The preview window is the only window; closing it must leave the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt's fallback closes every window on each session save, checkpoints
  // included; a save must not take the preview away.
  QGuiApplication::setFallbackSessionManagementEnabled(false);
}

TrayRuntime::~TrayRuntime() {
  if (_impl->display_lost) {
    qInstallMessageHandler(running_previous);
    display_lost_action = nullptr;
  }
}

void TrayRuntime::on_display_lost(std::function<void()> action) {
  const bool installed = static_cast<bool>(_impl->display_lost);
  _impl->display_lost = std::move(action);
  display_lost_action = &_impl->display_lost;
  if (!installed) running_previous = qInstallMessageHandler(on_running_message);
}

}  // namespace vantiro::tray
