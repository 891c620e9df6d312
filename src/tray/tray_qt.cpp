// The tray facility on Qt 5 Widgets: the icon, its menu and where the menu
// opens, the hover text, and the notifications. Beside it: the watch for a
// tray host (tray_host_watch_qt.cpp), the icon's picture
// (icon_engine_qt.cpp) and the Qt runtime (tray_runtime_qt.cpp).

#include "tray/tray_qt.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QEventLoop>
#include <QMenu>
#include <QMetaObject>
#include <QObject>
#include <QScreen>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "tray/desktop_notify_qt.h"
#include "tray/qt_text.h"
#include "tray/tray_host_watch_qt.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

namespace vantiro::tray {

TrayIcon::Impl::Impl() = default;
TrayIcon::Impl::~Impl() = default;

void TrayPost::operator()(std::function<void()> action) const {
  if (!_state) return;
  std::lock_guard guard(_state->lock);
  if (_state->target == nullptr) return;
  QMetaObject::invokeMethod(_state->target, std::move(action), Qt::QueuedConnection);
}

namespace {

// The hover text: the title, and under it the detail when there is one.
QString hover_text(const TrayIcon::Impl& impl) {
  if (!impl.hover_detail) return impl.title;
  const QString detail = to_qt(impl.hover_detail());
  return detail.isEmpty() ? impl.title : impl.title + QLatin1Char('\n') + detail;
}

// Where a menu opened at the pointer goes: at the pointer when that is in the
// screen's free area, else just beside the panel the pointer is on, inside
// the free area, so that the menu covers neither the panel nor its icons.
// (Under KDE's platform theme Qt lets pop-up menus use the whole screen,
// panels included.)
QPoint menu_position(const QMenu& menu, QPoint pointer) {
  const QScreen* screen = QGuiApplication::screenAt(pointer);
  if (screen == nullptr) return pointer;
  const QRect free = screen->availableGeometry();
  if (free.contains(pointer)) return pointer;
  const QSize size = menu.sizeHint();
  int x = pointer.x();
  int y = pointer.y();
  if (y > free.bottom()) y = free.bottom() + 1 - size.height();
  if (x > free.right()) x = free.right() + 1 - size.width();
  x = std::clamp(x, free.left(), std::max(free.left(), free.right() + 1 - size.width()));
  y = std::clamp(y, free.top(), std::max(free.top(), free.bottom() + 1 - size.height()));
  return {x, y};
}

// The icon itself, made once a host is known (on the bus, or an XEmbed tray).
void make_icon(TrayIcon::Impl& impl, bool on_dbus_host) {
  impl.on_dbus_host = on_dbus_host;
  impl.no_tray_notice.reset();
  impl.icon = std::make_unique<QSystemTrayIcon>(impl.image);
  impl.icon->setObjectName(impl.name);
  impl.icon->setToolTip(hover_text(impl));
  impl.icon->setContextMenu(impl.menu.get());
  // A left click opens the same menu. D-Bus hosts pass the click on as an
  // activation (Qt's item cannot claim to be only a menu, so hosts never
  // place it themselves); the pointer's position, where the menu belongs,
  // is known on X11 only. On Wayland Qt 5 places a pop-up only beside a
  // window of the program's own, and there is none: the menu would open as
  // an ordinary window mid-screen, so there the bar's own menu, on a right
  // click, is the one.
  QObject::connect(impl.icon.get(), &QSystemTrayIcon::activated, impl.icon.get(),
                   [&impl](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger &&
                         QGuiApplication::platformName() == QStringLiteral("xcb")) {
                       impl.menu->popup(menu_position(*impl.menu, QCursor::pos()));
                     }
                   });
  if (impl.labels_live) impl.label_timer->start();
  impl.icon->show();
}

// Through the desktop's notification server, leaving the tray item's status
// alone: Qt's D-Bus tray marks the item NeedsAttention in showMessage, which
// hosts show by swapping or animating the icon.
bool send_desktop_notification(const TrayIcon::Impl& impl, const QString& title,
                               const QString& message) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const auto call =
      desktop_notify_call(QCoreApplication::applicationName(),
                          QUrl::fromLocalFile(impl.image_path).toString(), title, message);
  // The reply (the notification's id) is of no use here.
  return bus.send(call);
}

// Each change reaches a D-Bus host as a signal, sent by Qt even when the
// text is the same: only changes are passed on.
void update_hover_text(TrayIcon::Impl& impl) {
  if (!impl.icon) return;
  const QString text = hover_text(impl);
  if (impl.icon->toolTip() != text) impl.icon->setToolTip(text);
}

// What a desktop without any tray is told: the summary says what is wrong
// and the body starts with the fix, since banners show only their first line
// and GNOME's message list the rest only on hover.
struct NoTrayNotice {
  QString summary;
  QString body;
};

NoTrayNotice no_tray_notice() {
  const QString summary = QStringLiteral("No tray for Vantiro's icon");
  const QString after = QStringLiteral(
      " Vantiro keeps running; its icon and menu appear as soon as there is a tray.");
  // GNOME's Extensions app shows the extension by its own name; a newly
  // installed one is seen by the shell only after a new login, while turning
  // an installed one on shows the icon at once.
  if (qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QStringLiteral("GNOME"))) {
    return {summary,
            QStringLiteral("Turn on the AppIndicator extension (\"Ubuntu AppIndicators\" in "
                           "the Extensions app). Not installed yet? Install "
                           "gnome-shell-extension-appindicator, log out and in, then "
                           "turn it on.") +
                after};
  }
  return {summary,
          QStringLiteral("Start a panel with a system tray, or add a tray to your panel.") + after};
}

}  // namespace

TrayIcon::TrayIcon(const std::string& name, const IconImage& image, const std::string& title,
                   std::vector<MenuEntry> entries)
    : _impl(std::make_unique<Impl>()) {
  _impl->entries = std::move(entries);
  _impl->menu = std::make_unique<QMenu>();
  _impl->image = image.impl().icon;
  _impl->image_path = image.impl().path;
  _impl->name = to_qt(name);
  _impl->title = to_qt(title);
  _impl->receiver = std::make_unique<QObject>();
  _impl->post->target = _impl->receiver.get();
  _impl->menu->setObjectName(_impl->name);
  // The preview window and any dialog carry the program's icon too.
  QGuiApplication::setWindowIcon(_impl->image);
  for (const auto& entry : _impl->entries) {
    if (entry.separator) {
      _impl->menu->addSeparator();
      continue;
    }
    QAction* action = _impl->menu->addAction(QString());
    action->setEnabled(entry.enabled);
    if (entry.action) {
      QObject::connect(action, &QAction::triggered, action, [run = entry.action] { run(); });
    }
  }
  // Labels are never stored: they are computed when the menu is about to be
  // shown, and, while they are kept current (keep_labels_current) and the
  // icon is in a tray, every LABEL_REFRESH_MS, because D-Bus hosts read the
  // exported menu (and size it) before they announce the show. Qt passes a
  // text on only when it changed.
  QObject::connect(_impl->menu.get(), &QMenu::aboutToShow, _impl->menu.get(),
                   [this] { refresh_menu(); });
  _impl->label_timer = std::make_unique<QTimer>();
  _impl->label_timer->setInterval(LABEL_REFRESH_MS);
  QObject::connect(_impl->label_timer.get(), &QTimer::timeout, _impl->label_timer.get(),
                   [this] { refresh_menu(); });
  refresh_menu();
}

void TrayIcon::keep_labels_current(bool on) {
  _impl->labels_live = on;
  if (on && _impl->icon) {
    _impl->label_timer->start();
  } else if (!on) {
    _impl->label_timer->stop();
  }
}

TrayIcon::~TrayIcon() {
  {
    std::lock_guard guard(_impl->post->lock);
    _impl->post->target = nullptr;
  }
  _impl->host_watch.reset();
  // The icon refers to the menu; it goes first.
  _impl->icon.reset();
  // Removing the entries while the menu is whole lets Qt free the D-Bus
  // tray's copies of them; a menu destroyed with its entries leaks those.
  _impl->menu->clear();
}

void TrayIcon::withdraw() {
  _impl->label_timer->stop();
  _impl->host_watch.reset();
  _impl->no_tray_notice.reset();
  _impl->icon.reset();
  // Qt hands its requests to the display when its loop is about to sleep;
  // without a loop the icon's window would stay on the panel until the
  // process ends.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                  QEventLoop::ExcludeSocketNotifiers);
}

void TrayIcon::refresh_menu() {
  const auto actions = _impl->menu->actions();
  for (int i = 0; i < actions.size(); ++i) {
    const auto& entry = _impl->entries[static_cast<std::size_t>(i)];
    if (!entry.label) continue;
    const QString text = to_qt(entry.label());
    if (actions[i]->text() != text) actions[i]->setText(text);
  }
  update_hover_text(*_impl);
}

void TrayIcon::set_hover_detail(std::function<std::string()> detail) {
  _impl->hover_detail = std::move(detail);
  update_hover_text(*_impl);
}

void TrayIcon::notify(const std::string& message, const std::string& title) {
  // An XEmbed tray shows Qt's own balloon at the icon.
  if (_impl->icon && !_impl->on_dbus_host) {
    _impl->icon->showMessage(to_qt(title), to_qt(message), QSystemTrayIcon::Information);
    return;
  }
  send_desktop_notification(*_impl, to_qt(title), to_qt(message));
}

void TrayIcon::show() {
  if (_impl->icon) {
    _impl->icon->show();
    return;
  }
  if (_impl->wanted) return;
  _impl->wanted = true;
  Impl* const impl = _impl.get();
  using Host = TrayHostWatch::Host;
  _impl->host_watch = std::make_unique<TrayHostWatch>([impl](Host host) {
    make_icon(*impl, host == Host::status_notifier);
    // Not from inside its own callback.
    QMetaObject::invokeMethod(
        impl->receiver.get(), [impl] { impl->host_watch.reset(); }, Qt::QueuedConnection);
  });
  if (const auto host = _impl->host_watch->start()) {
    _impl->host_watch.reset();
    make_icon(*_impl, *host == Host::status_notifier);
    return;
  }
  if (_impl->host_watch->can_wait()) {
    std::cerr << "vantiro: waiting for a system tray; the icon will appear when one starts\n";
    // Started from a launcher, nobody reads that line; a desktop without a
    // tray mostly has a notification server.
    _impl->no_tray_notice = std::make_unique<QTimer>();
    _impl->no_tray_notice->setSingleShot(true);
    QObject::connect(_impl->no_tray_notice.get(), &QTimer::timeout, _impl->no_tray_notice.get(),
                     [impl] {
                       if (!impl->icon) {
                         const auto notice = no_tray_notice();
                         send_desktop_notification(*impl, notice.summary, notice.body);
                       }
                     });
    _impl->no_tray_notice->start(NO_TRAY_NOTICE_MS);
  } else {
    std::cerr << "vantiro: no system tray can be reached (no D-Bus session bus and no X11 "
                 "display); the program runs without an icon\n";
  }
}

void TrayIcon::run_loop() {
  _impl->ended_by_program = false;
  QApplication::exec();
  // The session manager ends a session by ending the loop (XSMP's Die); a
  // checkpoint ends nothing and never gets here.
  if (!_impl->ended_by_program && _impl->session_end) {
    _impl->session_end();
  }
}

void TrayIcon::end_loop() {
  _impl->ended_by_program = true;
  QApplication::quit();
}

void TrayIcon::on_session_end(std::function<void()> action) {
  _impl->session_end = std::move(action);
}

TrayPost TrayIcon::poster() const { return TrayPost(_impl->post); }

bool TrayIcon::wait_serving_events(std::chrono::milliseconds limit,
                                   const std::function<bool()>& done) {
  if (done()) return true;
  QEventLoop loop;
  QEventLoop* const outer = std::exchange(_impl->wait_loop, &loop);
  bool timed_out = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
    timed_out = true;
    loop.quit();
  });
  deadline.start(limit);
  // User input waits, so that no menu action runs inside the wait.
  const auto give_up_at = std::chrono::steady_clock::now() + limit;
  while (!done() && !timed_out && std::chrono::steady_clock::now() < give_up_at) {
    if (loop.exec(QEventLoop::ExcludeUserInputEvents) == -1) {
      // Qt refuses every nested loop between quit() and the return of the
      // main loop (the session manager's Die, a quit signal): serve the
      // events by hand, so the wait keeps its bound instead of spinning.
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  _impl->wait_loop = outer;
  return done();
}

std::function<void()> TrayIcon::waker() const {
  Impl* const impl = _impl.get();
  // The wake runs on the tray thread; if the icon is gone by then, Qt drops
  // it with the receiver.
  return [post = poster(), impl] {
    post([impl] {
      if (impl->wait_loop != nullptr) impl->wait_loop->quit();
    });
  };
}

QSystemTrayIcon* qt_icon(TrayIcon& icon) { return icon.impl().icon.get(); }
QMenu& qt_menu(TrayIcon& icon) { return *icon.impl().menu; }

}  // namespace vantiro::tray
