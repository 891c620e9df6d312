#pragma once

// The Qt 5 Widgets side of the tray facility (tray.h): what its
// implementation holds, open to the tests and benchmarks that drive the real
// menu and icon. The program itself uses tray.h only.

#include "tray/tray.h"

#include <QIcon>
#include <QString>

#include <chrono>
#include <mutex>

class QApplication;
class QEventLoop;
class QMenu;
class QObject;
class QSystemTrayIcon;
class QTimer;

namespace vantiro::tray {

struct TrayRuntime::Impl {
  std::unique_ptr<QApplication> app;
  std::function<void()> display_lost;
};

struct IconImage::Impl {
  QIcon icon;
  // The file it was read from, for desktop notifications.
  QString path;
};

struct TrayPost::State {
  std::mutex lock;
  // Cleared, under the lock, when the icon goes; calls posted to it before
  // that are dropped by Qt with it.
  QObject* target = nullptr;
};

// Tells when a tray host exists (tray_host_watch_qt.h).
class TrayHostWatch;

struct TrayIcon::Impl {
  std::vector<MenuEntry> entries;
  std::unique_ptr<QMenu> menu;
  QIcon image;
  QString image_path;
  QString name;
  QString title;
  // The hover text's second line; see set_hover_detail.
  std::function<std::string()> hover_detail;
  // Tells the user once, by a desktop notification, when no tray host has
  // come some time after show().
  std::unique_ptr<QTimer> no_tray_notice;
  // Made only once a tray host is known: Qt decides between the D-Bus tray
  // and XEmbed once per process, when the first one is made.
  std::unique_ptr<QSystemTrayIcon> icon;
  // The icon is a StatusNotifierItem on the session bus (else XEmbed).
  bool on_dbus_host = false;
  // show() was called; the icon appears once a host is known.
  bool wanted = false;
  std::unique_ptr<TrayHostWatch> host_watch;
  // Keeps the labels current for hosts that read the exported menu before
  // they announce that it is about to show.
  std::unique_ptr<QTimer> label_timer;
  // keep_labels_current is on: the timer runs while the icon exists.
  bool labels_live = false;
  // Receives posted calls; lives exactly as long as this Impl.
  std::unique_ptr<QObject> receiver;
  std::shared_ptr<TrayPost::State> post = std::make_shared<TrayPost::State>();
  std::function<void()> session_end;
  // The loop was ended by end_loop rather than by the platform.
  bool ended_by_program = false;
  // The innermost running wait_serving_events, if any.
  QEventLoop* wait_loop = nullptr;

  Impl();
  ~Impl();
};

// How often, at most, the labels are computed while nobody opens the menu.
inline constexpr std::chrono::milliseconds LABEL_REFRESH_MS{500};

// How long after show() a desktop without any tray host is told so.
inline constexpr std::chrono::milliseconds NO_TRAY_NOTICE_MS{5000};

// For tests and benchmarks: the real Qt objects behind an icon. The tray
// icon exists only once a tray host was found after show(); null before.
QSystemTrayIcon* qt_icon(TrayIcon& icon);
QMenu& qt_menu(TrayIcon& icon);
const QIcon& qt_icon_image(const IconImage& image);

}  // namespace vantiro::tray
