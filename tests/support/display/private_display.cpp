#include "display/private_display.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantiro::test {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: a loaded CI machine may take seconds to start a server, and a
// server that never comes up must fail the test rather than hang it.
constexpr auto START_GUARD = std::chrono::seconds(30);

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::vector<char*> to_argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Only async-signal-safe calls may follow fork() in a threaded process, so
// the child's environment and descriptors are prepared from plain data.
struct ChildSetup {
  int stdout_fd = -1;          // -1: /dev/null
  int keep_fd = -1;            // a descriptor the child must inherit
  std::vector<std::string> env;  // NAME=value pairs to put in place
};

pid_t spawn(const std::vector<std::string>& args, const ChildSetup& setup) {
  auto argv = to_argv(args);
  // The child's whole environment is built here: the current one with the
  // overrides in place.
  std::vector<std::string> env_strings;
  for (char** item = environ; *item != nullptr; ++item) {
    const std::string entry(*item);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& override_entry : setup.env) {
      if (override_entry.compare(0, name.size(), name) == 0) overridden = true;
    }
    if (!overridden) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), setup.env.begin(), setup.env.end());
  auto envp = to_argv(env_strings);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    // A test that crashes must not leave servers behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(setup.stdout_fd >= 0 ? setup.stdout_fd : null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (setup.keep_fd >= 0) {
      const int flags = ::fcntl(setup.keep_fd, F_GETFD);
      ::fcntl(setup.keep_fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void terminate(pid_t& pid) noexcept {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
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

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ChildSetup setup;
  setup.stdout_fd = fds[1];
  pid_t pid = -1;
  try {
    pid = spawn(argv, setup);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  CommandResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

PrivateDisplay::PrivateDisplay()
    : _saved_display(get_env("DISPLAY")), _saved_wayland_display(get_env("WAYLAND_DISPLAY")) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ChildSetup xvfb_setup;
  xvfb_setup.keep_fd = fds[1];
  try {
    // -displayfd lets the server pick a free display number itself, so
    // parallel test processes never collide and never reuse a live display.
    _xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp"},
                  xvfb_setup);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);

  std::string number;
  const auto deadline = Clock::now() + START_GUARD;
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    _stop();
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  _name = ":" + number.substr(0, number.find('\n'));

  // openbox gets a home of its own: anything it writes must not show up in
  // the directories a test watches.
  char wm_home_template[] = "/tmp/vantiro-openbox-XXXXXX";
  if (::mkdtemp(wm_home_template) == nullptr) {
    _stop();
    throw std::runtime_error("cannot create a home directory for openbox");
  }
  _wm_home = wm_home_template;
  ChildSetup wm_setup;
  wm_setup.env = {"DISPLAY=" + _name, "HOME=" + _wm_home, "XDG_CONFIG_HOME=" + _wm_home + "/config",
                  "XDG_CACHE_HOME=" + _wm_home + "/cache", "XDG_DATA_HOME=" + _wm_home + "/data"};
  try {
    _window_manager = spawn({"openbox", "--sm-disable"}, wm_setup);
  } catch (...) {
    _stop();
    throw;
  }
  bool managed = false;
  while (!managed && Clock::now() < deadline) {
    managed = run_command({"env", "DISPLAY=" + _name, "wmctrl", "-m"}).status == 0;
    if (managed) break;
    // openbox now and then dies of a segfault while it takes over a fresh
    // display, under load; waiting on a dead one would only run out the guard.
    if (::waitpid(_window_manager, nullptr, WNOHANG) == _window_manager) {
      try {
        _window_manager = spawn({"openbox", "--sm-disable"}, wm_setup);
      } catch (...) {
        _window_manager = -1;
        _stop();
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!managed) {
    _stop();
    throw std::runtime_error("openbox did not take over the private display");
  }

  ::setenv("DISPLAY", _name.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

PrivateDisplay::~PrivateDisplay() { _stop(); }

void PrivateDisplay::_stop() noexcept {
  terminate(_window_manager);
  terminate(_xvfb);
  if (!_wm_home.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(_wm_home, ignored);
    _wm_home.clear();
  }
  restore_env("DISPLAY", _saved_display);
  restore_env("WAYLAND_DISPLAY", _saved_wayland_display);
}

std::vector<WindowInfo> PrivateDisplay::find_windows(const std::string& title) const {
  const auto ids = run_command({"env", "DISPLAY=" + _name, "xdotool", "search", "--onlyvisible",
                                "--name", "^" + regex_escape(title) + "$"});
  std::vector<WindowInfo> found;
  std::istringstream lines(ids.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    WindowInfo info;
    info.id = std::stoul(line);
    // xdotool matches without regard to case; the title must match exactly.
    auto name = run_command({"env", "DISPLAY=" + _name, "xdotool", "getwindowname", line}).out;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name != title) continue;
    const auto geometry = run_command({"env", "DISPLAY=" + _name, "xwininfo", "-id", line}).out;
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
  const auto listing = run_command({"env", "DISPLAY=" + _name, "wmctrl", "-l"});
  std::vector<std::string> titles;
  std::istringstream lines(listing.out);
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
  return run_command({"env", "DISPLAY=" + _name, "wmctrl", "-F", "-c", title}).status == 0;
}

void PrivateDisplay::screenshot(const std::filesystem::path& file) const {
  const auto result = run_command({"env", "DISPLAY=" + _name, "import", "-window", "root", file.string()});
  if (result.status != 0) throw std::runtime_error("screenshot failed: " + file.string());
}

}  // namespace vantiro::test
