#pragma once

// A Wayland desktop for the tray tests, on the private session bus.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantiro::test {

class Subprocess;

// A headless sway (native Wayland, no X server) and, on demand, waybar as its
// StatusNotifierItem host, on the private session bus. Both refuse to run as
// root, so when the tests are root they run as the user "nobody", and so
// does whatever `as_session_user` prefixes.
class WaylandSession {
 public:
  explicit WaylandSession(const std::filesystem::path& home);
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  void start_bar();
  // Ends waybar the hard way, as a crash does.
  void kill_bar();
  // Ends the compositor the hard way, as a crash does; its clients lose
  // their connection.
  void kill_compositor();
  // The environment a Wayland client of this session needs.
  std::vector<std::string> client_env() const;
  // `argv` run as this session's user.
  std::vector<std::string> as_session_user(const std::vector<std::string>& argv) const;
  // A directory that user may write to.
  const std::filesystem::path& dir() const { return _dir; }
  // The compositor's tree of outputs and windows (swaymsg -t get_tree, JSON);
  // empty when it cannot be read.
  std::string window_tree() const;

 private:
  std::filesystem::path _dir;
  std::string _socket;
  std::unique_ptr<Subprocess> _compositor;
  std::unique_ptr<Subprocess> _bar;
};

// The version lines of sway and waybar, for the test log.
std::string wayland_versions();

}  // namespace vantiro::test
