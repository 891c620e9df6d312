#pragma once

// The tray facility: an icon in the notification area with a menu whose
// labels are computed from the program's state, a balloon notification, the
// blocking tray loop, and the few services of the tray thread's event loop
// that the controller needs. One implementation per platform (tray_qt.cpp and
// the _qt files beside it on Linux, tray_win32.cpp and the _win32 files
// beside it on Windows), chosen by CMake; nothing here names a toolkit.
//
// Everything is for the tray (main) thread only, except where a function says
// otherwise.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantiro::tray {

// One menu entry. A separator has no label; an entry without an action does
// nothing when chosen.
struct MenuEntry {
  std::function<std::string()> label;
  bool enabled = true;
  std::function<void()> action;
  bool separator = false;

  static MenuEntry make_separator() { return MenuEntry{{}, false, {}, true}; }
};

// The toolkit's per-process runtime, created first thing in the program and
// kept until it ends (Qt's application object; nothing on Windows).
class TrayRuntime {
 public:
  // Throws std::runtime_error starting "no graphical session: " when there
  // is no display to show a tray on, or it cannot be reached.
  TrayRuntime(int& argc, char** argv);
  ~TrayRuntime();
  TrayRuntime(const TrayRuntime&) = delete;
  TrayRuntime& operator=(const TrayRuntime&) = delete;

  // Runs `action` once when the connection to the display breaks (the X
  // server or the Wayland compositor has gone), on whichever thread found
  // it, before the toolkit would end the process; the process then ends
  // with status 1 without tearing anything down. `action` must not use the
  // tray. Never runs where the display cannot go away (Windows).
  void on_display_lost(std::function<void()> action);

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

// The icon's picture, read from a PNG file, with the sizes trays ask for.
class IconImage {
 public:
  // Throws std::runtime_error naming the path when the file is missing or
  // unreadable.
  explicit IconImage(const std::filesystem::path& png_path);
  ~IconImage();
  IconImage(const IconImage&);
  IconImage& operator=(const IconImage&);

  struct Impl;
  const Impl& impl() const { return *_impl; }

 private:
  std::shared_ptr<const Impl> _impl;
};

// Hands work to the tray thread from any thread, without waiting. Copies
// share one queue. Once the icon it came from is gone, posting does nothing,
// so a worker that outlived the application may still call it.
class TrayPost {
 public:
  TrayPost() = default;
  void operator()(std::function<void()> action) const;

  struct State;
  explicit TrayPost(std::shared_ptr<State> state) : _state(std::move(state)) {}

 private:
  std::shared_ptr<State> _state;
};

class TrayIcon {
 public:
  TrayIcon(const std::string& name, const IconImage& image, const std::string& title,
           std::vector<MenuEntry> entries);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // For the program's end, after the loop: takes the icon out of the tray
  // so that the desktop sees it go at once, although no loop runs any more
  // to hand the toolkit's requests to the display. Runs no menu action and
  // no socket handler. The icon does not come back.
  void withdraw();

  // Computes every label afresh.
  void refresh_menu();

  // A second line for the hover text under the title, computed whenever the
  // labels are (the status line, say). Without one the title stands alone.
  void set_hover_detail(std::function<std::string()> detail);

  // While on, labels that change by themselves (the status line) are kept
  // current, at most twice a second, also in menus a tray host reads and
  // sizes on its own before it announces a show. Off, the labels are
  // computed when the menu opens and at each refresh, and the tray thread
  // stays asleep.
  void keep_labels_current(bool on);

  // A balloon notification on the icon (message first, like the rest of the
  // program). It leaves the icon as it is.
  void notify(const std::string& message, const std::string& title);

  // Puts the icon into the tray, now or as soon as a tray host appears.
  void show();

  // Runs the tray loop on the calling thread until end_loop.
  void run_loop();
  // Callable from inside a menu action or a posted call.
  void end_loop();

  // Runs `action` once the desktop session is really ending (not on a save
  // that ends nothing), before the session manager ends the process.
  void on_session_end(std::function<void()> action);

  // A poster for this icon's thread; see TrayPost.
  TrayPost poster() const;

  // Serves the tray thread's events, except user input, until `done` holds
  // or `limit` has passed; true when `done` held. `done` is tested on entry
  // and again after every call of the waker handed out by `waker()`.
  bool wait_serving_events(std::chrono::milliseconds limit, const std::function<bool()>& done);
  // Wakes a running wait_serving_events so that it tests `done` again.
  // Callable from any thread, also after the icon is gone.
  std::function<void()> waker() const;

  struct Impl;
  Impl& impl() { return *_impl; }

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace vantiro::tray
