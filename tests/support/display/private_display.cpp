#include "display/private_display.h"

#include "process/environment.h"
#include "process/made_outside.h"
#include "process/own_home.h"
#include "process/unix_sockets.h"
#include "process/wait_until.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vantiro::test {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: a loaded CI machine may take seconds to start a server, and a
// server that never comes up must fail the test rather than hang it.
constexpr auto START_GUARD = std::chrono::seconds(30);

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The first line written to `fd`, without its newline; empty when the
// writer closed it first or `deadline` passed.
std::string read_line(int fd, Clock::time_point deadline) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left = left_until(deadline);
    if (left.count() == 0) return {};
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    std::array<char, 32> buffer{};
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

int field_value(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + label.size());
}

// A server that was killed (kill_server, or a test that ended hard) leaves
// its socket file behind; with -displayfd it keeps no lock file. The file is
// removed only while nothing answers on it: the next server to pick the
// number makes its own there.
void remove_stale_socket(const std::string& number) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  const int fd = connect_unix_socket(path);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno == ECONNREFUSED) {
    ::unlink(path.c_str());
  }
}

}  // namespace

PrivateDisplay::PrivateDisplay()
    : _saved_display(get_env("DISPLAY")), _saved_wayland_display(get_env("WAYLAND_DISPLAY")) {
  // Both servers get homes of their own: anything they write must not show
  // up in the directories a test watches, nor in the user's home.
  std::string home_template =
      (std::filesystem::temp_directory_path() / "vantiro-display-XXXXXX").string();
  if (::mkdtemp(home_template.data()) == nullptr) {
    throw std::runtime_error("cannot create a home directory for the display's servers");
  }
  _homes = home_template;
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    _stop();
    throw std::runtime_error("pipe failed");
  }
  try {
    // -displayfd lets the server pick a free display number itself, so
    // parallel test processes never collide and never reuse a live display.
    _xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                           "0", "1280x1024x24", "-nolisten", "tcp"},
                  SpawnOptions{.set_env = own_home_env(_homes + "/xvfb"), .keep_fd = fds[1]});
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    _stop();
    throw;
  }
  ::close(fds[1]);
  const auto deadline = Clock::now() + START_GUARD;
  const std::string number = read_line(fds[0], deadline);
  ::close(fds[0]);
  if (number.empty()) {
    _stop();
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  _name = ":" + number;
  // The X server's own names are in the machine's /tmp, whatever TMPDIR says.
  note_made_outside("/tmp/.X11-unix/X" + number);
  note_made_outside("/tmp/.X" + number + "-lock");

  SpawnOptions wm_options{.set_env = own_home_env(_homes + "/openbox")};
  wm_options.set_env.push_back("DISPLAY=" + _name);
  const std::vector<std::string> wm_argv{"openbox", "--sm-disable"};
  bool managed = false;
  Answers seen;
  try {
    _window_manager.emplace(wm_argv, wm_options);
    managed = wait_until(
        [&] {
          const CommandResult wm = _x({"wmctrl", "-m"});
          if (wm.succeeded()) return true;
          // openbox now and then dies of a segfault while it takes over a
          // fresh display, under load; waiting on a dead one would only run
          // out the guard.
          const bool alive = _window_manager->alive();
          seen.saw("wmctrl -m: " + wm.output + wm.errors + (alive ? "" : "; openbox ended"));
          if (!alive) _window_manager.emplace(wm_argv, wm_options);
          return false;
        },
        left_until(deadline), {}, std::chrono::milliseconds(50));
  } catch (...) {
    _stop();
    throw;
  }
  if (!managed) {
    _stop();
    throw std::runtime_error("openbox did not take over the private display " + _name + ": " +
                             seen.str());
  }

  ::setenv("DISPLAY", _name.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

PrivateDisplay::~PrivateDisplay() { _stop(); }

void PrivateDisplay::kill_server() {
  if (_xvfb) _xvfb->kill();
}

CommandResult PrivateDisplay::_x(const std::vector<std::string>& argv) const {
  return run_command(argv, {.set_env = {"DISPLAY=" + _name}});
}

void PrivateDisplay::_stop() noexcept {
  _window_manager.reset();
  const bool started = _xvfb.has_value();
  _xvfb.reset();
  if (started && !_name.empty()) remove_stale_socket(_name.substr(1));
  if (!_homes.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(_homes, ignored);
    _homes.clear();
  }
  put_env("DISPLAY", _saved_display);
  put_env("WAYLAND_DISPLAY", _saved_wayland_display);
}

std::vector<WindowInfo> PrivateDisplay::find_windows(const std::string& title) const {
  const auto ids =
      _x({"xdotool", "search", "--onlyvisible", "--name", "^" + regex_escape(title) + "$"});
  std::vector<WindowInfo> found;
  std::istringstream lines(ids.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    WindowInfo info;
    info.id = std::stoul(line);
    // xdotool matches without regard to case; the title must match exactly.
    auto name = _x({"xdotool", "getwindowname", line}).output;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name != title) continue;
    const auto geometry = _x({"xwininfo", "-id", line}).output;
    if (geometry.find("IsViewable") == std::string::npos) continue;
    info.title = name;
    info.x = field_value(geometry, "Absolute upper-left X:");
    info.y = field_value(geometry, "Absolute upper-left Y:");
    info.width = field_value(geometry, "Width:");
    info.height = field_value(geometry, "Height:");
    found.push_back(info);
  }
  return found;
}

std::optional<WindowInfo> PrivateDisplay::find_window(const std::string& title) const {
  auto found = find_windows(title);
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

std::vector<std::string> PrivateDisplay::managed_titles() const {
  const auto listing = _x({"wmctrl", "-l"});
  std::vector<std::string> titles;
  std::istringstream lines(listing.output);
  std::string line;
  while (std::getline(lines, line)) {
    // id, desktop, host, then the title, which may contain spaces.
    std::istringstream fields(line);
    std::string id, desktop, host;
    fields >> id >> desktop >> host;
    std::string title;
    std::getline(fields, title);
    const auto start = title.find_first_not_of(' ');
    titles.push_back(start == std::string::npos ? std::string() : title.substr(start));
  }
  return titles;
}

bool PrivateDisplay::close_window(const std::string& title) const {
  // -F: exact, case-sensitive title match.
  return _x({"wmctrl", "-F", "-c", title}).succeeded();
}

void PrivateDisplay::screenshot(const std::filesystem::path& file) const {
  const auto result = _x({"import", "-window", "root", file.string()});
  if (!result.succeeded()) throw std::runtime_error("screenshot failed: " + file.string());
}

}  // namespace vantiro::test
