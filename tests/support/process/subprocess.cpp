#include "process/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace vantiro::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (!options.clean_env) {
    for (char** item = environ; *item != nullptr; ++item) {
      const std::string entry(*item);
      const std::string name_eq = entry.substr(0, entry.find('=') + 1);
      bool keep = true;
      for (const auto& prefix : options.drop_env) {
        if (starts_with(name_eq, prefix)) keep = false;
      }
      for (const auto& assignment : options.set_env) {
        if (starts_with(assignment, name_eq)) keep = false;
      }
      if (keep) env.push_back(entry);
    }
  }
  env.insert(env.end(), options.set_env.begin(), options.set_env.end());
  return env;
}

void wait_status_of(pid_t pid, std::optional<int>& status) {
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid) status = raw;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const SpawnOptions& options)
    : _own_group(options.own_group) {
  if (argv.empty()) throw std::invalid_argument("Subprocess: empty argument vector");
  std::vector<std::string> arg_strings = argv;
  std::vector<std::string> env_strings = child_environment(options);
  auto args = pointers_to(arg_strings);
  auto envp = pointers_to(env_strings);
  const std::string out_path = options.stdout_file.string();
  const std::string err_path = options.stderr_file.string();
  const std::string dir = options.work_dir.string();
  const int death_signal = options.death_signal;
  const int stdout_fd = options.stdout_fd;
  const int keep_fd = options.keep_fd;
  const bool own_group = options.own_group;
  const bool stderr_to_stdout = options.stderr_to_stdout;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("Couldn't start " + argv[0] +
                             ": fork failed: " + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    if (::getppid() != parent) ::_exit(127);
    if (own_group) ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    int out_fd = null_fd;
    if (stdout_fd >= 0) {
      out_fd = stdout_fd;
    } else if (!out_path.empty()) {
      out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    int err_fd = null_fd;
    if (stderr_to_stdout) {
      err_fd = out_fd;
    } else if (!err_path.empty()) {
      err_fd = err_path == out_path ? out_fd
                                    : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    if (keep_fd >= 0) {
      const int flags = ::fcntl(keep_fd, F_GETFD);
      ::fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  _pid = pid;
  // Set from both sides, so that a signal to the group right after this
  // constructor cannot miss a child that has not run yet.
  if (own_group) ::setpgid(pid, pid);
}

Subprocess::~Subprocess() {
  if (_pid > 0 && !_status) terminate();
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : _pid(std::exchange(other._pid, -1)),
      _own_group(other._own_group),
      _status(std::exchange(other._status, std::nullopt)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    if (_pid > 0 && !_status) terminate();
    _pid = std::exchange(other._pid, -1);
    _own_group = other._own_group;
    _status = std::exchange(other._status, std::nullopt);
  }
  return *this;
}

void Subprocess::_reap_nohang() {
  if (_pid <= 0 || _status) return;
  int raw = 0;
  if (::waitpid(_pid, &raw, WNOHANG) == _pid) _status = raw;
}

bool Subprocess::alive() {
  _reap_nohang();
  return _pid > 0 && !_status;
}

void Subprocess::signal(int number) {
  // A reaped pid may already belong to another process.
  if (_pid > 0 && !_status) ::kill(_pid, number);
}

void Subprocess::signal_group(int number) {
  if (!_own_group) throw std::logic_error("signal_group on a child without a group of its own");
  if (_pid > 0 && !_status) ::kill(-_pid, number);
}

std::optional<int> Subprocess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (alive() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return _status;
}

void Subprocess::terminate(std::chrono::milliseconds grace) {
  if (_pid <= 0 || _status) return;
  if (_own_group) {
    ::kill(-_pid, SIGTERM);
  } else {
    ::kill(_pid, SIGTERM);
  }
  if (!wait_exit(grace)) kill();
  // What the child started in its group goes with it.
  if (_own_group) ::kill(-_pid, SIGKILL);
}

void Subprocess::kill() {
  if (_pid <= 0 || _status) return;
  if (_own_group) {
    ::kill(-_pid, SIGKILL);
  } else {
    ::kill(_pid, SIGKILL);
  }
  wait_status_of(_pid, _status);
}

bool CommandResult::succeeded() const {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

CommandResult run_command(const std::vector<std::string>& argv, const SpawnOptions& options,
                          std::chrono::milliseconds limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("Couldn't run " + argv.at(0) + ": pipe failed");
  }
  SpawnOptions capture = options;
  capture.stdout_fd = pipe_fds[1];
  capture.stdout_file.clear();
  capture.stderr_to_stdout = true;
  std::optional<Subprocess> child;
  try {
    child.emplace(argv, capture);
  } catch (...) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw;
  }
  ::close(pipe_fds[1]);

  CommandResult result;
  bool timed_out = false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    // Nothing to read yet: a read now would block past the limit.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got == 0) break;
    if (got > 0) result.output.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  ::close(pipe_fds[0]);
  if (timed_out) {
    child->kill();
    return result;
  }
  result.status = child->wait_exit(limit);
  if (!result.status) child->kill();
  return result;
}

}  // namespace vantiro::test
