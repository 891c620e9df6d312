#pragma once

// A private X display for tests: its own Xvfb server with openbox as the
// window manager, so that windows can be created, inspected and closed the
// way a user's desktop would, without ever touching the user's session.
//
// Constructing one starts both servers and points this process at them
// (DISPLAY set, WAYLAND_DISPLAY unset); destroying it stops them and puts
// the two variables back. It throws std::runtime_error when either server
// cannot be started: a test must fail then, never fall back to another
// display. Create it before anything connects to X (a QApplication, an
// OpenCV window), and keep at most one alive at a time.
//
// The inspection helpers run the X utilities (xdotool, xwininfo, wmctrl,
// import) against this display only. They report the present state; the
// window manager and the X server work asynchronously, so a test that waits
// for a window to appear or vanish polls them under a generous hang guard.

#include "process/subprocess.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantiro::test {

// One viewable (mapped) top-level client window.
struct WindowInfo {
  unsigned long id = 0;  // X window id of the client window
  std::string title;
  int x = 0;  // client area on the screen, without the window manager's frame
  int y = 0;
  int width = 0;
  int height = 0;
};

class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // The display name, such as ":7".
  const std::string& name() const { return _name; }

  // Viewable client windows whose title is exactly `title`.
  std::vector<WindowInfo> find_windows(const std::string& title) const;

  // The one viewable window titled `title`, if there is exactly one.
  std::optional<WindowInfo> find_window(const std::string& title) const;

  // Titles of every window the window manager manages (wmctrl -l).
  std::vector<std::string> managed_titles() const;

  // Asks the window manager to close the window titled `title`, as a click
  // on its close button does (wmctrl -c: _NET_CLOSE_WINDOW, which openbox
  // turns into WM_DELETE_WINDOW for the client). Returns whether wmctrl
  // found such a window.
  bool close_window(const std::string& title) const;

  // Ends the X server the hard way, as a crash or a logout without a
  // session manager does; clients lose their connection. DISPLAY keeps
  // naming it.
  void kill_server();

  // Writes a PNG of the whole screen to `file`; throws on failure.
  void screenshot(const std::filesystem::path& file) const;

 private:
  // Runs an X utility against this display only.
  CommandResult _x(const std::vector<std::string>& argv) const;

  std::string _name;
  std::optional<Subprocess> _xvfb;
  std::optional<Subprocess> _window_manager;
  // The servers' own homes, removed with the display.
  std::string _homes;
  std::optional<std::string> _saved_display;
  std::optional<std::string> _saved_wayland_display;

  void _stop() noexcept;
};

}  // namespace vantiro::test
