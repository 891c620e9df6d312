#include "tray/tray_host_watch_qt.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace vantiro::tray {

namespace {

const QString WATCHER_SERVICE = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");
// A watcher that has just appeared often registers its host a moment later,
// and a panel that offers both (XFCE's) may announce its XEmbed manager
// before its watcher: an XEmbed manager that appears while a session bus is
// there waits this long for a host on the bus, since once Qt has settled on
// XEmbed it never uses the D-Bus tray.
constexpr std::chrono::milliseconds XEMBED_GRACE_MS{1500};

}  // namespace

TrayHostWatch::~TrayHostWatch() {
  _xcb_events.reset();
  if (_xcb != nullptr) xcb_disconnect(_xcb);
}

std::optional<TrayHostWatch::Host> TrayHostWatch::start() {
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

void TrayHostWatch::_report(Host host) {
  if (!_waiting) return;
  _waiting = false;
  _found(host);
}

void TrayHostWatch::_watch_status_notifier() {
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

bool TrayHostWatch::_watcher_present() const {
  return _bus.isConnected() && _bus.interface()->isServiceRegistered(WATCHER_SERVICE);
}

bool TrayHostWatch::_status_notifier_host_now() const {
  if (!_bus.isConnected()) return false;
  auto call = QDBusMessage::createMethodCall(WATCHER_SERVICE, WATCHER_PATH,
                                             QStringLiteral("org.freedesktop.DBus.Properties"),
                                             QStringLiteral("Get"));
  call << WATCHER_SERVICE << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = _bus.call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

void TrayHostWatch::_check_status_notifier() {
  if (_waiting && _status_notifier_host_now()) _report(Host::status_notifier);
}

void TrayHostWatch::_watch_xembed() {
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

xcb_atom_t TrayHostWatch::_atom(const std::string& name) {
  auto cookie = xcb_intern_atom(_xcb, 0, static_cast<uint16_t>(name.size()), name.c_str());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(_xcb, cookie, nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

bool TrayHostWatch::_xembed_manager_now() {
  if (_xcb == nullptr) return false;
  auto cookie = xcb_get_selection_owner(_xcb, _selection);
  xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(_xcb, cookie, nullptr);
  const bool owned = reply != nullptr && reply->owner != XCB_WINDOW_NONE;
  std::free(reply);
  return owned;
}

void TrayHostWatch::_read_x_events() {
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

void TrayHostWatch::_xembed_grace_start() {
  if (_xembed_grace.isActive()) return;
  _xembed_grace.setSingleShot(true);
  _xembed_grace.callOnTimeout([this] {
    _check_status_notifier();
    _report(Host::xembed);
  });
  _xembed_grace.start(XEMBED_GRACE_MS);
}

}  // namespace vantiro::tray
