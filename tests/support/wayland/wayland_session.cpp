/*
 * Runs a headless sway compositor, and on request waybar, as child processes with a home folder of
 * their own. The constructor writes both configurations, hands the folder to the session's user,
 * starts sway and blocks until its Wayland socket appears, or throws. The socket name found there
 * goes into the environment given to clients, so the bar and window queries reach this compositor.
 * Under root, commands are wrapped to run as an unprivileged user.
 */
#include "wayland/wayland_session.h"

#include "process/own_home.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/wait_until.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vantiro::test {

namespace fs = std::filesystem;

namespace {

constexpr auto START_GUARD = std::chrono::seconds(30);

struct SessionUser {
  uid_t uid;
  gid_t gid;
};

// Ourselves, or "nobody" when we are root.
SessionUser session_user() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no user \"nobody\" to run the Wayland session");
  return {nobody->pw_uid, nobody->pw_gid};
}

// Uses lchown for the entries, so a symbolic link changes owner itself and its target is left
// alone.
void give_to(const fs::path& dir, const SessionUser& user) {
  if (::chown(dir.c_str(), user.uid, user.gid) != 0) {
    throw std::runtime_error("cannot hand " + dir.string() + " to the session's user");
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (::lchown(entry.path().c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("cannot hand " + entry.path().string() + " to the session's user");
    }
  }
}

}  // namespace

WaylandSession::WaylandSession(const fs::path& home) : _dir(own_home(home / "wayland")) {
  write_text(_dir / "sway.conf", "output HEADLESS-1 resolution 1280x800\nxwayland disable\n");
  write_text(_dir / "waybar.json",
             R"({"layer": "top", "position": "top", "height": 30, "modules-right": ["tray"]})");
  ::chmod(_dir.parent_path().c_str(), 0755);
  // Has to follow the writes above: only what already exists in the folder changes owner.
  give_to(_dir, session_user());
  SpawnOptions options;
  options.set_env = own_home_env(_dir);
  options.set_env.insert(
      options.set_env.end(),
      {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
  // Keeps the session from inheriting the display of a desktop the tests are started from.
  options.drop_env = {"DISPLAY=", "WAYLAND_DISPLAY="};
  options.stderr_file = _dir / "sway.err";
  _compositor = std::make_unique<Subprocess>(
      as_session_user({"sway", "-c", (_dir / "sway.conf").string()}), options);
  const bool up = wait_until(
      [&] {
        for (const auto& entry : fs::directory_iterator(_dir / "runtime")) {
          const auto name = entry.path().filename().string();
          // The dot test skips the lock file beside the socket: "wayland-1" is taken,
          // "wayland-1.lock" is not.
          if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) {
            _socket = name;
            return true;
          }
        }
        // A compositor that has exited ends the wait early, with _socket still empty; hence the
        // check below tests both the result and the name.
        return !_compositor->alive();
      },
      START_GUARD);
  if (!up || _socket.empty()) {
    throw std::runtime_error(
        std::string("headless sway did not start (it ") +
        (_compositor->alive() ? "still runs" : "ended") +
        " without a socket in its runtime folder): " + read_text(_dir / "sway.err"));
  }
}

WaylandSession::~WaylandSession() {
  // The bar is a client of the compositor, so it goes first.
  _bar.reset();
  _compositor.reset();
}

std::vector<std::string> WaylandSession::client_env() const {
  auto env = own_home_env(_dir);
  env.push_back("WAYLAND_DISPLAY=" + _socket);
  return env;
}

// As root, {"sway", "-c", f} becomes setpriv, its options, "--", then sway -c f; the "--" keeps
// setpriv from reading the command's own options.
std::vector<std::string> WaylandSession::as_session_user(
    const std::vector<std::string>& argv) const {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> wrapped = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                      "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void WaylandSession::start_bar() {
  SpawnOptions options;
  options.set_env = client_env();
  options.drop_env = {"DISPLAY="};
  options.stderr_file = _dir / "waybar.err";
  // On a repeated call the new Subprocess is constructed before the old one is destroyed.
  _bar = std::make_unique<Subprocess>(
      as_session_user({"waybar", "-c", (_dir / "waybar.json").string()}), options);
}

void WaylandSession::kill_bar() {
  if (_bar) _bar->kill();
}

void WaylandSession::kill_compositor() {
  if (_compositor) _compositor->kill();
}

// Returns an empty string when the folder can't be read, no IPC socket is found or swaymsg fails,
// so callers can't tell these apart.
std::string WaylandSession::window_tree() const {
  // sway's IPC socket, sway-ipc.<uid>.<pid>.sock, in the session's runtime
  // directory.
  std::string socket;
  std::error_code error;
  for (fs::directory_iterator it(_dir / "runtime", error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.rfind("sway-ipc.", 0) == 0) socket = it->path().string();
  }
  if (socket.empty()) return {};
  SpawnOptions options;
  options.set_env = client_env();
  options.set_env.push_back("SWAYSOCK=" + socket);
  const auto result =
      run_command(as_session_user({"swaymsg", "-t", "get_tree"}), options, std::chrono::seconds(5));
  return result.succeeded() ? result.output : std::string();
}

std::string wayland_versions() {
  std::string text =
      run_command({"sway", "--version"}).output + run_command({"waybar", "--version"}).output;
  // Joins the output of both programs into a single line.
  for (auto& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace vantiro::test
