/*
 * Runs helper programs as child processes and polls for their end. Child forks and execs in its
 * constructor; poll_exit() reaps a child that ended by itself and stores its status, and alive(),
 * wait_exit() and the destructor go through it. TrayHost uses one Child to run tint2 in a
 * temporary home.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantiro::test {

namespace fs = std::filesystem;

bool poll_until(const std::function<bool()>& done, int guard_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard_seconds);
  // The condition is tested before the deadline, so it runs at least once even with a guard of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Child::Child(const std::vector<std::string>& argv, const fs::path& stderr_file,
             const std::vector<std::string>& extra_env) {
  _pid = ::fork();
  if (_pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    for (const auto& assignment : extra_env) {
      const auto eq = assignment.find('=');
      ::setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execvp needs the null end mark and returns only on failure; _exit(127) then ends the child
    // without running exit handlers inherited from the parent.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // alive() reaps an ended child first, so a pid the system may have reused is not signalled.
  if (_pid > 0 && alive()) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
}

bool Child::alive() {
  poll_exit();
  return !_status;
}

void Child::signal(int number) const { ::kill(_pid, number); }

// Gives the raw waitpid status, not the exit code: on Linux, exit code 3 arrives as 768. Empty if
// the child outlasts the deadline.
std::optional<int> Child::wait_exit() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return _status;
}

void Child::poll_exit() {
  if (_status || _pid <= 0) {
    return;
  }
  int status = 0;
  if (::waitpid(_pid, &status, WNOHANG) == _pid) {
    _status = status;
  }
}

TrayHost::TrayHost()
    : _home(fs::temp_directory_path() / ("vantiro-tray-host-" + std::to_string(::getpid()))) {
  fs::create_directories(_home);
  _tint2.emplace(std::vector<std::string>{"tint2", "-c", VANTIRO_TINT2RC}, _home / "tint2.err",
                 std::vector<std::string>{"HOME=" + _home.string(),
                                          "XDG_CONFIG_HOME=" + (_home / "config").string(),
                                          "XDG_CACHE_HOME=" + (_home / "cache").string()});
}

TrayHost::~TrayHost() {
  // tint2 has to be gone before its home is removed, or it could still write there.
  _tint2.reset();
  std::error_code ignored;
  fs::remove_all(_home, ignored);
}

}  // namespace vantiro::test
