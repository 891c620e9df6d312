#pragma once

// For the Qt tray alone: what TrayIcon::show() waits with until a tray host
// is there (tray_qt.cpp makes the icon then).

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantiro::tray {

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
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // Looks once and starts watching. Returns the host if there is one now;
  // otherwise `found` runs later. `can_wait()` tells whether anything is
  // watched at all.
  std::optional<Host> start();

  bool can_wait() const { return _bus.isConnected() || _xcb != nullptr; }

 private:
  void _report(Host host);
  void _watch_status_notifier();
  bool _watcher_present() const;
  bool _status_notifier_host_now() const;
  void _check_status_notifier();
  void _watch_xembed();
  xcb_atom_t _atom(const std::string& name);
  bool _xembed_manager_now();
  void _read_x_events();
  void _xembed_grace_start();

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

}  // namespace vantiro::tray
