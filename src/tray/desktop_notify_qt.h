#pragma once

// The one call to the desktop's notification server, shared by the tray's
// notifications and the start-up error: the same hints, so a desktop files
// both under the program's own entry.

#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vantiro::tray {

inline QDBusMessage desktop_notify_call(const QString& app_name, const QString& icon,
                                        const QString& summary, const QString& body) {
  auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                             QStringLiteral("/org/freedesktop/Notifications"),
                                             QStringLiteral("org.freedesktop.Notifications"),
                                             QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("vantiro"));
  // No id to replace, no actions, the server's own expiry.
  call << app_name << 0u << icon << summary << body << QStringList() << hints << -1;
  return call;
}

}  // namespace vantiro::tray
