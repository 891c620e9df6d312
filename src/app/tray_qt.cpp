#include "app/tray_qt.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>

#include <iostream>
#include <stdexcept>

namespace vantiro::app {

namespace {

QString to_qt(const std::string& text) { return QString::fromStdString(text); }

// Logical sizes trays ask for across desktops; each is also made at 2x.
constexpr int ICON_SIZES[] = {16, 20, 22, 24, 32, 48, 64, 128};

}  // namespace

QtRuntime::QtRuntime(int& argc, char** argv) {
  // Both must be set before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  _app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vantiro"));
  // The preview window is the only window; closing it must leave the tray.
  QApplication::setQuitOnLastWindowClosed(false);
}

QtRuntime::~QtRuntime() = default;

QIcon load_icon(const std::filesystem::path& png_path) {
  const QString path = QString::fromStdString(png_path.string());
  QImage image;
  if (!image.load(path, "PNG")) {
    throw std::runtime_error("cannot read the icon image " + png_path.string());
  }
  QIcon icon;
  for (const int size : ICON_SIZES) {
    for (const int scale : {1, 2}) {
      QPixmap pixmap = QPixmap::fromImage(
          image.scaled(size * scale, size * scale, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      pixmap.setDevicePixelRatio(scale);
      icon.addPixmap(pixmap);
    }
  }
  return icon;
}

TrayIcon::TrayIcon(const std::string& name, const QIcon& image, const std::string& title,
                   std::vector<MenuEntry> entries)
    : _entries(std::move(entries)),
      _menu(std::make_unique<QMenu>()),
      _icon(std::make_unique<QSystemTrayIcon>(image)) {
  _icon->setObjectName(to_qt(name));
  _icon->setToolTip(to_qt(title));
  _menu->setObjectName(to_qt(name));
  for (const auto& entry : _entries) {
    if (entry.separator) {
      _menu->addSeparator();
      continue;
    }
    QAction* action = _menu->addAction(QString());
    action->setEnabled(entry.enabled);
    if (entry.action) {
      QObject::connect(action, &QAction::triggered, action, [run = entry.action] { run(); });
    }
  }
  // Labels are never stored: they are computed when the menu is about to be
  // shown, which covers menus exported over D-Bus as well as local pop-ups.
  QObject::connect(_menu.get(), &QMenu::aboutToShow, _menu.get(), [this] { refresh_menu(); });
  _icon->setContextMenu(_menu.get());
  refresh_menu();
}

TrayIcon::~TrayIcon() {
  // The icon refers to the menu; it goes first.
  _icon.reset();
}

void TrayIcon::refresh_menu() {
  const auto actions = _menu->actions();
  for (int i = 0; i < actions.size(); ++i) {
    const auto& entry = _entries[static_cast<std::size_t>(i)];
    if (entry.label) {
      actions[i]->setText(to_qt(entry.label()));
    }
  }
}

void TrayIcon::notify(const std::string& message, const std::string& title) {
  _icon->showMessage(to_qt(title), to_qt(message), QSystemTrayIcon::Information);
}

void TrayIcon::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::cerr << "vantiro: no system tray is running; the icon will appear when one starts\n";
  }
  _icon->show();
}

void TrayIcon::run_loop() { QApplication::exec(); }

void TrayIcon::end_loop() { QApplication::quit(); }

}  // namespace vantiro::app
