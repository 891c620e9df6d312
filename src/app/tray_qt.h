#pragma once

// The tray facility on Qt 5 Widgets: an icon in the notification area with a
// menu whose labels are computed from the program's state, a balloon, and the
// blocking tray loop. Main thread only.

#include <QIcon>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;
class QMenu;
class QSystemTrayIcon;

namespace vantiro::app {

// One menu entry. A separator has no label; an entry without an action does
// nothing when chosen.
struct MenuEntry {
  std::function<std::string()> label;
  bool enabled = true;
  std::function<void()> action;
  bool separator = false;

  static MenuEntry make_separator() { return MenuEntry{{}, false, {}, true}; }
};

// The Qt application object the tray needs, set up for a program whose only
// permanent face is a tray icon: closing its last window does not end it, and
// icons are drawn at the screen's pixel density.
class QtRuntime {
 public:
  QtRuntime(int& argc, char** argv);
  ~QtRuntime();
  QtRuntime(const QtRuntime&) = delete;
  QtRuntime& operator=(const QtRuntime&) = delete;

 private:
  std::unique_ptr<QApplication> _app;
};

// Reads a PNG into an icon with pixmaps for the usual tray sizes at 1x and 2x,
// so no size is made by blurring a small picture up. Throws
// std::runtime_error naming the path when the file is missing or unreadable.
QIcon load_icon(const std::filesystem::path& png_path);

class TrayIcon {
 public:
  TrayIcon(const std::string& name, const QIcon& image, const std::string& title,
           std::vector<MenuEntry> entries);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Computes every label afresh.
  void refresh_menu();

  // A balloon on the icon. Qt takes the title first; this takes the message
  // first, like the rest of the program.
  void notify(const std::string& message, const std::string& title);

  // Puts the icon into the tray. Without a tray host it says so on stderr and
  // the icon appears once a host starts.
  void show();

  // Runs the tray loop on the calling thread until end_loop.
  void run_loop();
  void end_loop();

  QSystemTrayIcon& qt_icon() { return *_icon; }
  QMenu& menu() { return *_menu; }

 private:
  std::vector<MenuEntry> _entries;
  std::unique_ptr<QMenu> _menu;
  std::unique_ptr<QSystemTrayIcon> _icon;
};

}  // namespace vantiro::app
