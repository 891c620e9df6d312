#include "tray/startup_error.h"

#include "tray/desktop_notify_qt.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <iostream>

namespace vantiro::tray {

namespace {

// A failed start must not hang on a bus or a notification server that does
// not answer; this is what a person waits at most before the program ends.
constexpr std::chrono::milliseconds NOTIFY_TIMEOUT_MS{3000};
constexpr const char* CONNECTION_NAME = "vantiro-startup-error";

// The desktop's notification server, when the session bus has one. The call
// waits for the reply, since the program ends right after.
void notify_desktop(const std::string& message) {
  // A connection of its own, made and dropped here: start-up may fail
  // before the toolkit's application object exists, and the blocking call
  // needs none.
  {
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, CONNECTION_NAME);
    if (bus.isConnected()) {
      const auto call =
          desktop_notify_call(QStringLiteral("Vantiro"), QStringLiteral("vantiro"),
                              QStringLiteral("Vantiro"), QString::fromStdString(message));
      // No server, no bus answer in time: nothing more to do than stderr.
      bus.call(call, QDBus::Block, static_cast<int>(NOTIFY_TIMEOUT_MS.count()));
    }
  }
  QDBusConnection::disconnectFromBus(CONNECTION_NAME);
}

}  // namespace

void report_startup_error(const std::string& message) {
  std::cerr << "vantiro: " << message << '\n';
  try {
    notify_desktop(message);
  } catch (...) {
    // The stderr line is out; a notification is a bonus that may fail.
  }
}

}  // namespace vantiro::tray
