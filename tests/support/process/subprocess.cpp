#include "process/subprocess.h"

#include "process/wait_until.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace vantiro::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Where the kernel has no pidfd, waits poll the child at this step.
constexpr milliseconds POLL_STEP{10};
// A SIGKILLed child that is still not gone after this is stuck in the
// kernel; it is left rather than hanging the test.
constexpr auto KILL_GUARD = std::chrono::seconds(30);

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
      const auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name_eq = entry.substr(0, eq + 1);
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

milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

int open_for_output(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Never returns. Only async-signal-safe calls: the parent may have threads,
// and one of them may have held the allocator's lock at the fork.
[[noreturn]] void become_child(char* const* args, char* const* envp, const SpawnOptions& options,
                               const char* out_path, const char* err_path, bool err_is_out,
                               const char* dir, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, options.death_signal);
  // The parent ended before the line above took effect.
  if (::getppid() != parent) ::_exit(127);
  if (options.own_group) ::setpgid(0, 0);

  // Every signal is blocked since before the fork. The parent's handlers
  // must not run here (one may write to the parent's own pipe), and its
  // ignored and blocked signals would survive exec and make the child deaf
  // to terminate(); a signal that came early is delivered once unblocked.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
      ::sigaction(number, &fallback, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) ::_exit(127);
  int out_fd = null_fd;
  if (options.stdout_fd >= 0) {
    out_fd = options.stdout_fd;
  } else if (*out_path != '\0') {
    out_fd = open_for_output(out_path);
  }
  int err_fd = null_fd;
  if (options.stderr_to_stdout) {
    err_fd = out_fd;
  } else if (options.stderr_fd >= 0) {
    err_fd = options.stderr_fd;
  } else if (*err_path != '\0') {
    err_fd = err_is_out ? out_fd : open_for_output(err_path);
  }
  if (out_fd < 0 || err_fd < 0) ::_exit(127);
  if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0 ||
      ::dup2(null_fd, STDIN_FILENO) < 0) {
    ::_exit(127);
  }

  // Descriptors opened without O_CLOEXEC (an ofstream, another test's
  // pipe) would otherwise stay open in long-lived servers.
  const int keep_fd = options.keep_fd;
  if (keep_fd > STDERR_FILENO) {
    const int flags = ::fcntl(keep_fd, F_GETFD);
    ::fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC);
    if (keep_fd > STDERR_FILENO + 1) {
      ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(keep_fd - 1), 0);
    }
    ::close_range(static_cast<unsigned>(keep_fd + 1), ~0U, 0);
  } else {
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
  }

  if (*dir != '\0' && ::chdir(dir) != 0) ::_exit(127);
  ::execvpe(args[0], args, envp);
  ::_exit(127);
}

// Both ends closed when it goes.
struct Pipe {
  std::array<int, 2> fds{-1, -1};
  Pipe() {
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  void close_read() {
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
  }
  void close_write() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
};

enum class ReadResult { data, again, end };

ReadResult read_some(int fd, std::string& into) {
  std::array<char, 4096> buffer{};
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  if (got > 0) {
    into.append(buffer.data(), static_cast<std::size_t>(got));
    return ReadResult::data;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return ReadResult::again;
  return ReadResult::end;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const SpawnOptions& options)
    : _own_group(options.own_group) {
  if (argv.empty()) throw std::invalid_argument("Subprocess: empty argument vector");
  std::vector<std::string> arg_strings = argv;
  std::vector<std::string> env_strings = child_environment(options);
  const auto args = pointers_to(arg_strings);
  const auto envp = pointers_to(env_strings);
  const std::string out_path = options.stdout_file.string();
  const std::string err_path = options.stderr_file.string();
  const bool err_is_out = !err_path.empty() && err_path == out_path;
  const std::string dir = options.work_dir.string();
  const pid_t parent = ::getpid();

  sigset_t all;
  ::sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  const int fork_error = errno;
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    throw std::runtime_error("Couldn't start " + argv[0] +
                             ": fork failed: " + std::strerror(fork_error));
  }
  if (pid == 0) {
    become_child(args.data(), envp.data(), options, out_path.c_str(), err_path.c_str(), err_is_out,
                 dir.c_str(), parent);
  }
  _pid = pid;
  // Set from both sides, so that a signal to the group right after this
  // constructor cannot miss a child that has not run yet.
  if (_own_group) ::setpgid(pid, pid);
  // By number: glibc 2.36's <sys/pidfd.h> declares it without C linkage.
  _pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

Subprocess::~Subprocess() {
  if (_pid > 0 && !_reaped) terminate();
  _close_pidfd();
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : _pid(std::exchange(other._pid, -1)),
      _pidfd(std::exchange(other._pidfd, -1)),
      _own_group(other._own_group),
      _reaped(std::exchange(other._reaped, false)),
      _status(std::exchange(other._status, std::nullopt)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    if (_pid > 0 && !_reaped) terminate();
    _close_pidfd();
    _pid = std::exchange(other._pid, -1);
    _pidfd = std::exchange(other._pidfd, -1);
    _own_group = other._own_group;
    _reaped = std::exchange(other._reaped, false);
    _status = std::exchange(other._status, std::nullopt);
  }
  return *this;
}

bool Subprocess::_ended_now() {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Not our child any more (someone else reaped it): as good as ended.
    return errno == ECHILD;
  }
  return info.si_pid == _pid;
}

bool Subprocess::_ended_within(milliseconds limit) {
  if (_ended_now()) return true;
  const auto deadline = Clock::now() + limit;
  if (_pidfd >= 0) {
    for (;;) {
      const auto left = left_until(deadline);
      if (left.count() == 0) return _ended_now();
      pollfd fd{_pidfd, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready > 0) return _ended_now();
      if (ready < 0 && errno != EINTR) break;
    }
  }
  return wait_until([this] { return _ended_now(); }, left_until(deadline), {}, POLL_STEP);
}

void Subprocess::_reap() {
  siginfo_t info{};
  const bool unreaped =
      ::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == _pid;
  if (unreaped) {
    // The ended leader's pid still reserves its group's id, so this reaches
    // only what the child started, never a stranger's group.
    if (_own_group) ::kill(-_pid, SIGKILL);
    int raw = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(_pid, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == _pid) _status = raw;
  }
  _reaped = true;
  _close_pidfd();
}

void Subprocess::_send(int number, bool to_group) {
  // A pid of 1 or below would make a group signal reach every process.
  if (_pid <= 1 || _reaped) return;
  ::kill(to_group ? -_pid : _pid, number);
}

void Subprocess::_close_pidfd() {
  // Closed the way it was opened, by the system call itself. ThreadSanitizer
  // follows descriptors through the library calls that make and close them;
  // it never saw this one made, so a close through the library took it for
  // the descriptor of the same number that another thread (a camera read)
  // had used before, and reported a race on it.
  if (_pidfd >= 0) ::syscall(SYS_close, std::exchange(_pidfd, -1));
}

bool Subprocess::alive() {
  if (_pid <= 0 || _reaped) return false;
  if (!_ended_now()) return true;
  _reap();
  return false;
}

void Subprocess::signal(int number) { _send(number, false); }

void Subprocess::signal_group(int number) {
  if (!_own_group) throw std::logic_error("signal_group on a child without a group of its own");
  _send(number, true);
}

std::optional<int> Subprocess::wait_exit(milliseconds limit) {
  if (_pid > 0 && !_reaped && _ended_within(limit)) _reap();
  return _status;
}

void Subprocess::terminate(milliseconds grace) {
  if (_pid <= 0 || _reaped) return;
  _send(SIGTERM, _own_group);
  // A stopped child acts on SIGTERM only once it runs again.
  _send(SIGCONT, _own_group);
  wait_exit(grace);
  if (!_reaped) kill();
}

void Subprocess::kill() {
  if (_pid <= 0 || _reaped) return;
  _send(SIGKILL, _own_group);
  if (_ended_within(KILL_GUARD)) _reap();
}

bool CommandResult::succeeded() const {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Reads the command's output while waiting on its pidfd, so that a
// background process it left holding the pipe cannot keep the read going.
struct CommandRunner {
  static CommandResult run(const std::vector<std::string>& argv, const SpawnOptions& options,
                           milliseconds limit) {
    if (argv.empty()) throw std::invalid_argument("run_command: empty argument vector");
    const auto deadline = Clock::now() + limit;
    Pipe out;
    std::optional<Pipe> err;
    SpawnOptions capture = options;
    capture.stdout_fd = out.write_end();
    capture.stdout_file.clear();
    if (!options.stderr_to_stdout) {
      err.emplace();
      capture.stderr_fd = err->write_end();
      capture.stderr_file.clear();
    }
    Subprocess child(argv, capture);
    out.close_write();
    if (err) err->close_write();

    CommandResult result;
    std::array<pollfd, 3> fds{};
    fds[0] = {out.read_end(), POLLIN, 0};
    fds[1] = {err ? err->read_end() : -1, POLLIN, 0};
    fds[2] = {child._pidfd, POLLIN, 0};
    std::array<std::string*, 2> into{&result.output, &result.errors};
    bool ended = false;
    while (!ended && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
      const auto left = left_until(deadline);
      if (left.count() == 0) {
        child.kill();
        return result;
      }
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            read_some(fds[i].fd, *into[i]) == ReadResult::end) {
          fds[i].fd = -1;
        }
      }
      ended = fds[2].fd >= 0 && (fds[2].revents & POLLIN) != 0;
    }
    if (ended) {
      // All the command wrote is in the pipes now; take it without waiting
      // for writers it may have left behind.
      for (std::size_t i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        ::fcntl(fds[i].fd, F_SETFL, ::fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
        while (read_some(fds[i].fd, *into[i]) == ReadResult::data) {
        }
      }
    }
    result.status = child.wait_exit(left_until(deadline));
    if (!result.status) child.kill();
    return result;
  }
};

CommandResult run_command(const std::vector<std::string>& argv, const SpawnOptions& options,
                          milliseconds limit) {
  return CommandRunner::run(argv, options, limit);
}

}  // namespace vantiro::test
