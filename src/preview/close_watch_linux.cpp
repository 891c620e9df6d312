// OpenCV's highgui built on Qt: the close arrives as a spontaneous QCloseEvent
// on the window's widget, in the thread of the QApplication.

#include "preview/close_watch.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <mutex>

namespace vantiro::preview {

struct CloseWatch::State {
  explicit State(const char* name) : window_name(QString::fromUtf8(name)) {}

  const QString window_name;  // OpenCV gives its window this object name
  std::atomic<unsigned> closes{0};
  std::atomic<unsigned> closes_at_arm{0};

  // Deleted only by ~CloseWatch (deleteLater), so a plain pointer stays
  // valid for the queued installation, which runs before that deletion.
  std::mutex filter_lock;
  QObject* filter = nullptr;  // guarded by filter_lock
};

namespace {

// An application-wide filter, because OpenCV creates the widget on the main
// thread at a moment we do not see, and hands out no handle we could use
// safely from the worker.
class CloseFilter final : public QObject {
 public:
  explicit CloseFilter(std::shared_ptr<CloseWatch::State> state) : _state(std::move(state)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only a spontaneous close comes from the window manager; the close that
    // OpenCV's own destroyWindow makes is not the user's doing.
    if (event->type() == QEvent::Close && event->spontaneous() && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow() &&
        watched->objectName() == _state->window_name) {
      _state->closes.fetch_add(1);
    }
    return false;  // let the close go ahead: the window leaves the screen
  }

 private:
  std::shared_ptr<CloseWatch::State> _state;
};

}  // namespace

CloseWatch::CloseWatch(const char* window_name) : _state(std::make_shared<State>(window_name)) {}

CloseWatch::~CloseWatch() {
  std::lock_guard guard(_state->filter_lock);
  if (_state->filter != nullptr && QCoreApplication::instance() != nullptr) {
    _state->filter->deleteLater();
  }
}

void CloseWatch::arm() {
  _state->closes_at_arm.store(_state->closes.load());

  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr) return;  // OpenCV will run its own loop on this thread; its probe then works
  std::lock_guard guard(_state->filter_lock);
  if (_state->filter != nullptr) return;

  // Installed by the application's thread, which dispatches the events;
  // queued, so that arming never waits for the main thread. The window is
  // created by a blocking call queued after this one, so the filter is in
  // place before the window can be closed.
  auto* filter = new CloseFilter(_state);
  filter->moveToThread(app->thread());
  _state->filter = filter;
  QMetaObject::invokeMethod(
      app, [app, filter] { app->installEventFilter(filter); }, Qt::AutoConnection);
}

bool CloseWatch::closed() const { return _state->closes.load() != _state->closes_at_arm.load(); }

}  // namespace vantiro::preview
