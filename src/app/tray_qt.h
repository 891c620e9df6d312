#pragma once

// The Qt 5 Widgets side of the tray facility (tray.h): what its
// implementation holds, open to the tests and benchmarks that drive the real
// menu and icon. The program itself uses tray.h only.

#include "app/tray.h"

#include <QIcon>
#include <QPointer>

#include <mutex>

class QApplication;
class QEventLoop;
class QMenu;
class QObject;
class QSystemTrayIcon;

namespace vantiro::app {

struct TrayRuntime::Impl {
  std::unique_ptr<QApplication> app;
};

struct IconImage::Impl {
  QIcon icon;
};

struct TrayPost::State {
  std::mutex lock;
  // Cleared, under the lock, when the icon goes; calls posted to it before
  // that are dropped by Qt with it.
  QObject* target = nullptr;
};

struct TrayIcon::Impl {
  std::vector<MenuEntry> entries;
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> icon;
  // Receives posted calls; lives exactly as long as this Impl.
  std::unique_ptr<QObject> receiver;
  std::shared_ptr<TrayPost::State> post = std::make_shared<TrayPost::State>();
  std::function<void()> session_end;
  // The loop was ended by end_loop rather than by the platform.
  bool ended_by_program = false;
  // The innermost running wait_serving_events, if any.
  QEventLoop* wait_loop = nullptr;
};

// For tests and benchmarks: the real Qt objects behind an icon.
QSystemTrayIcon& qt_icon(TrayIcon& icon);
QMenu& qt_menu(TrayIcon& icon);
const QIcon& qt_icon_image(const IconImage& image);

}  // namespace vantiro::app
