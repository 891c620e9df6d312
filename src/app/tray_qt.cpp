#include "app/tray_qt.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <iostream>
#include <stdexcept>

namespace vantiro::app {

namespace {

QString to_qt(const std::string& text) { return QString::fromStdString(text); }

// Logical sizes trays ask for across desktops; each is also made at 2x.
constexpr int ICON_SIZES[] = {16, 20, 22, 24, 32, 48, 64, 128};

}  // namespace

TrayRuntime::TrayRuntime(int& argc, char** argv) : _impl(std::make_unique<Impl>()) {
  // Both must be set before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  _impl->app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vantiro"));
  // The preview window is the only window; closing it must leave the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt's fallback closes every window on each session save, checkpoints
  // included; a save must not take the preview away.
  QGuiApplication::setFallbackSessionManagementEnabled(false);
}

TrayRuntime::~TrayRuntime() = default;

IconImage::IconImage(const std::filesystem::path& png_path) {
  const QString path = QString::fromStdString(png_path.string());
  QImage image;
  if (!image.load(path, "PNG")) {
    throw std::runtime_error("cannot read the icon image " + png_path.string());
  }
  auto impl = std::make_shared<Impl>();
  for (const int size : ICON_SIZES) {
    for (const int scale : {1, 2}) {
      QPixmap pixmap = QPixmap::fromImage(
          image.scaled(size * scale, size * scale, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      pixmap.setDevicePixelRatio(scale);
      impl->icon.addPixmap(pixmap);
    }
  }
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

TrayIcon::TrayIcon(const std::string& name, const IconImage& image, const std::string& title,
                   std::vector<MenuEntry> entries)
    : _impl(std::make_unique<Impl>()) {
  _impl->entries = std::move(entries);
  _impl->menu = std::make_unique<QMenu>();
  _impl->icon = std::make_unique<QSystemTrayIcon>(image.impl().icon);
  _impl->receiver = std::make_unique<QObject>();
  _impl->post->target = _impl->receiver.get();
  _impl->icon->setObjectName(to_qt(name));
  _impl->icon->setToolTip(to_qt(title));
  _impl->menu->setObjectName(to_qt(name));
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
  // shown, which covers menus exported over D-Bus as well as local pop-ups.
  QObject::connect(_impl->menu.get(), &QMenu::aboutToShow, _impl->menu.get(),
                   [this] { refresh_menu(); });
  _impl->icon->setContextMenu(_impl->menu.get());
  refresh_menu();
}

TrayIcon::~TrayIcon() {
  {
    std::lock_guard guard(_impl->post->lock);
    _impl->post->target = nullptr;
  }
  // The icon refers to the menu; it goes first.
  _impl->icon.reset();
}

void TrayIcon::refresh_menu() {
  const auto actions = _impl->menu->actions();
  for (int i = 0; i < actions.size(); ++i) {
    const auto& entry = _impl->entries[static_cast<std::size_t>(i)];
    if (entry.label) {
      actions[i]->setText(to_qt(entry.label()));
    }
  }
}

void TrayIcon::notify(const std::string& message, const std::string& title) {
  _impl->icon->showMessage(to_qt(title), to_qt(message), QSystemTrayIcon::Information);
}

void TrayIcon::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::cerr << "vantiro: no system tray is running; the icon will appear when one starts\n";
  }
  _impl->icon->show();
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
  while (!done() && !timed_out) {
    loop.exec(QEventLoop::ExcludeUserInputEvents);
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

QSystemTrayIcon& qt_icon(TrayIcon& icon) { return *icon.impl().icon; }
QMenu& qt_menu(TrayIcon& icon) { return *icon.impl().menu; }

}  // namespace vantiro::app
