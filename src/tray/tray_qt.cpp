#include "tray/tray_qt.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QObject>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <xcb/xcb.h>

#include "tray/desktop_notify_qt.h"
#include "tray/icon_theme.h"
#include "tray/startup_error.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vantiro::app {

namespace {

QString to_qt(const std::string& text) { return QString::fromStdString(text); }

// The sizes the icon offers, in device pixels: what panels draw at scale 1
// and 2 (22 and 44 on most), since a D-Bus host given other sizes scales
// one of them and blurs it. Qt's D-Bus item exports those up to 64 px;
// the larger ones serve window icons.
constexpr int ICON_SIZES[] = {16, 20, 22, 24, 32, 40, 44, 48, 64, 128, 256};

// The icon's pixmaps, each scaled from the full picture to exactly the size
// asked for, and, when the program runs installed where hosts find its icon
// theme, its name there, so that hosts that draw from the theme (at any
// scale) can.
class AppIconEngine : public QIconEngine {
 public:
  AppIconEngine(QImage image, QString theme_name)
      : _image(std::move(image)), _theme_name(std::move(theme_name)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1;
    QPixmap image = pixmap(rect.size() * ratio, mode, state);
    image.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, image);
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    return {side, side};
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    if (side <= 0) return {};
    auto cached = _pixmaps.find(side);
    if (cached == _pixmaps.end()) {
      cached =
          _pixmaps.insert(side, QPixmap::fromImage(_image.scaled(side, side, Qt::KeepAspectRatio,
                                                                 Qt::SmoothTransformation)));
    }
    return *cached;
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) const override {
    QList<QSize> sizes;
    for (const int side : ICON_SIZES) sizes.append(QSize(side, side));
    return sizes;
  }

  QString iconName() const override { return _theme_name; }
  QString key() const override { return QStringLiteral("vantiro"); }
  QIconEngine* clone() const override { return new AppIconEngine(*this); }

  void virtual_hook(int id, void* data) override {
    if (id == QIconEngine::IsNullHook) {
      *static_cast<bool*>(data) = _image.isNull();
      return;
    }
    QIconEngine::virtual_hook(id, data);
  }

 private:
  AppIconEngine(const AppIconEngine&) = default;

  QImage _image;
  QString _theme_name;
  QHash<int, QPixmap> _pixmaps;
};

// The theme name only where the desktop's hosts can look it up; elsewhere
// (an install into /opt, say) the pixmaps alone, which every item sends
// when it has no name: LXQt's and KDE's send a name instead of pixmaps.
QString theme_name_for(const std::filesystem::path& png_path) {
  const auto folders = icon_search_folders(std::getenv("XDG_DATA_HOME"),
                                           std::getenv("XDG_DATA_DIRS"), std::getenv("HOME"));
  return to_qt(installed_icon_name(png_path, folders));
}

// The hover text: the title, and under it the detail when there is one.
QString hover_text(const TrayIcon::Impl& impl) {
  if (!impl.hover_detail) return impl.title;
  const QString detail = to_qt(impl.hover_detail());
  return detail.isEmpty() ? impl.title : impl.title + QLatin1Char('\n') + detail;
}

const QString WATCHER_SERVICE = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");
// A watcher that has just appeared often registers its host a moment later,
// and a panel that offers both (XFCE's) may announce its XEmbed manager
// before its watcher: an XEmbed manager that appears while a session bus is
// there waits this long for a host on the bus, since once Qt has settled on
// XEmbed it never uses the D-Bus tray.
constexpr int XEMBED_GRACE_MS = 1500;

}  // namespace

// Finds out when a tray host exists: a StatusNotifierItem host registered with
// the session bus's watcher, or on X11 an XEmbed tray manager (an owner of the
// _NET_SYSTEM_TRAY_S<screen> selection). Event driven: the watcher's name
// changes and host signal on the bus, the manager's MANAGER announcement on
// the root window.
class TrayHostWatch {
 public:
  enum class Host { status_notifier, xembed };

  // `found` runs on the tray thread, once, when a host appears after start.
  explicit TrayHostWatch(std::function<void(Host)> found) : _found(std::move(found)) {}
  ~TrayHostWatch() {
    _xcb_events.reset();
    if (_xcb != nullptr) xcb_disconnect(_xcb);
  }
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // Looks once and starts watching. Returns the host if there is one now;
  // otherwise `found` runs later. `can_wait()` tells whether anything is
  // watched at all.
  std::optional<Host> start() {
    _watch_status_notifier();
    _watch_xembed();
    if (_status_notifier_host_now()) return Host::status_notifier;
    if (_xembed_manager_now()) {
      if (!_watcher_present()) return Host::xembed;
      _xembed_grace_start();
    }
    _waiting = true;
    return std::nullopt;
  }

  bool can_wait() const { return _bus.isConnected() || _xcb != nullptr; }

 private:
  void _report(Host host) {
    if (!_waiting) return;
    _waiting = false;
    _found(host);
  }

  void _watch_status_notifier() {
    _bus = QDBusConnection::sessionBus();
    if (!_bus.isConnected()) return;
    _watcher = std::make_unique<QDBusServiceWatcher>(WATCHER_SERVICE, _bus,
                                                     QDBusServiceWatcher::WatchForRegistration);
    QObject::connect(_watcher.get(), &QDBusServiceWatcher::serviceRegistered, _watcher.get(),
                     [this] { _check_status_notifier(); });
    // QDBusConnection::connect wants a slot by name; a zero-time timer's
    // start() is one, and its timeout does the check.
    _host_signal.setSingleShot(true);
    _host_signal.setInterval(0);
    QObject::connect(&_host_signal, &QTimer::timeout, &_host_signal,
                     [this] { _check_status_notifier(); });
    _bus.connect(WATCHER_SERVICE, WATCHER_PATH, WATCHER_SERVICE,
                 QStringLiteral("StatusNotifierHostRegistered"), &_host_signal, SLOT(start()));
  }

  bool _watcher_present() const {
    return _bus.isConnected() && _bus.interface()->isServiceRegistered(WATCHER_SERVICE);
  }

  bool _status_notifier_host_now() const {
    if (!_bus.isConnected()) return false;
    auto call = QDBusMessage::createMethodCall(WATCHER_SERVICE, WATCHER_PATH,
                                               QStringLiteral("org.freedesktop.DBus.Properties"),
                                               QStringLiteral("Get"));
    call << WATCHER_SERVICE << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = _bus.call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
  }

  void _check_status_notifier() {
    if (_waiting && _status_notifier_host_now()) _report(Host::status_notifier);
  }

  void _watch_xembed() {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    int screen_number = 0;
    _xcb = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(_xcb) != 0) {
      xcb_disconnect(_xcb);
      _xcb = nullptr;
      return;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(_xcb));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    _selection = _atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
    _manager = _atom("MANAGER");
    // A new manager announces itself to the root window's structure
    // listeners (ICCCM 2.8); several clients may listen there.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(_xcb, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(_xcb);
    _xcb_events =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(_xcb), QSocketNotifier::Read);
    QObject::connect(_xcb_events.get(), &QSocketNotifier::activated, _xcb_events.get(),
                     [this] { _read_x_events(); });
  }

  xcb_atom_t _atom(const std::string& name) {
    auto cookie = xcb_intern_atom(_xcb, 0, static_cast<uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(_xcb, cookie, nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  bool _xembed_manager_now() {
    if (_xcb == nullptr) return false;
    auto cookie = xcb_get_selection_owner(_xcb, _selection);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(_xcb, cookie, nullptr);
    const bool owned = reply != nullptr && reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    return owned;
  }

  void _read_x_events() {
    bool announced = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(_xcb)) {
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (message->type == _manager && message->format == 32 &&
            message->data.data32[1] == _selection) {
          announced = true;
        }
      }
      std::free(event);
    }
    if (xcb_connection_has_error(_xcb) != 0) {
      _xcb_events.reset();
      return;
    }
    if (announced && _waiting) {
      // A panel that offers both may take the X selection a moment before its
      // watcher is on the bus.
      if (_bus.isConnected()) {
        _xembed_grace_start();
      } else {
        _report(Host::xembed);
      }
    }
  }

  void _xembed_grace_start() {
    if (_xembed_grace.isActive()) return;
    _xembed_grace.setSingleShot(true);
    _xembed_grace.callOnTimeout([this] {
      _check_status_notifier();
      _report(Host::xembed);
    });
    _xembed_grace.start(XEMBED_GRACE_MS);
  }

  std::function<void(Host)> _found;
  bool _waiting = false;
  QDBusConnection _bus{QString()};
  std::unique_ptr<QDBusServiceWatcher> _watcher;
  QTimer _host_signal;
  QTimer _xembed_grace;
  xcb_connection_t* _xcb = nullptr;
  xcb_atom_t _selection = XCB_ATOM_NONE;
  xcb_atom_t _manager = XCB_ATOM_NONE;
  std::unique_ptr<QSocketNotifier> _xcb_events;
};

TrayIcon::Impl::Impl() = default;
TrayIcon::Impl::~Impl() = default;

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

IconImage::IconImage(const std::filesystem::path& png_path) {
  const QString path = QString::fromStdString(png_path.string());
  QImage image;
  if (!image.load(path, "PNG")) {
    throw std::runtime_error("cannot read the icon image " + png_path.string());
  }
  auto impl = std::make_shared<Impl>();
  impl->path = QFileInfo(path).absoluteFilePath();
  impl->icon = QIcon(new AppIconEngine(std::move(image), theme_name_for(png_path)));
  _impl = std::move(impl);
}

IconImage::~IconImage() = default;
IconImage::IconImage(const IconImage&) = default;
IconImage& IconImage::operator=(const IconImage&) = default;

const QIcon& qt_icon_image(const IconImage& image) { return image.impl().icon; }

void TrayPost::operator()(std::function<void()> action) const {
  if (!_state) return;
  std::lock_guard guard(_state->lock);
  if (_state->target == nullptr) return;
  QMetaObject::invokeMethod(_state->target, std::move(action), Qt::QueuedConnection);
}

namespace {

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

// The icon itself, made once a host of `kind` is known.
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
  // shown, and every LABEL_REFRESH_MS while the icon is in a tray, because
  // D-Bus hosts read the exported menu (and size it) before they announce
  // the show. Qt passes a text on only when it changed.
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

}  // namespace vantiro::app
