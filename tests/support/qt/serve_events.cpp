#include "qt/serve_events.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <thread>

namespace vantiro::test {

void serve_qt_events(std::chrono::milliseconds span) {
  // Without an application nothing would block below, and the wait around
  // this call would spin.
  if (QCoreApplication::instance() == nullptr) {
    std::this_thread::sleep_for(span);
    return;
  }
  // Not a nested QEventLoop: once the program under test has called
  // QCoreApplication::quit(), every new loop returns at once. The timer
  // bounds each blocking wait for events and ends the span.
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  timer.start(span);
  while (timer.isActive()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

}  // namespace vantiro::test
