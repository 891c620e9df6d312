/*
 * Turns a quit signal into a call of on_quit from the event loop. The handler writes one byte to a
 * pipe; the notifier on the read end then wakes, empties the pipe and makes the call. The handlers
 * go in after the pipe and notifier exist, and the previous ones come back before those are taken
 * down.
 */
#include "program/quit_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vantiro::program {

namespace {

constexpr std::array QUIT_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

// The write end of the self-pipe. A signal handler can reach nothing else;
// it is the one piece of process-wide state, and only while a guard lives.
volatile sig_atomic_t wake_fd = -1;

extern "C" void on_quit_signal(int signal_number) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  // A full pipe already holds a wake-up; losing this byte loses nothing.
  [[maybe_unused]] const auto written = ::write(wake_fd, &byte, 1);
  errno = saved_errno;
}

// Without O_NONBLOCK a full pipe would block the handler, and the drain loop would hang once the
// pipe is empty.
void make_nonblocking_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl on the signal pipe");
  }
}

}  // namespace

struct QuitOnSignals::State {
  std::array<int, 2> pipe_fds{-1, -1};
  // Indexed like QUIT_SIGNALS, so that the destructor gives each signal its own earlier action
  // back.
  std::array<struct sigaction, QUIT_SIGNALS.size()> previous{};
  std::unique_ptr<QSocketNotifier> notifier;
};

QuitOnSignals::QuitOnSignals(std::function<void()> on_quit) : _state(std::make_unique<State>()) {
  if (::pipe(_state->pipe_fds.data()) != 0) {
    throw std::system_error(errno, std::generic_category(), "signal pipe");
  }
  make_nonblocking_cloexec(_state->pipe_fds[0]);
  make_nonblocking_cloexec(_state->pipe_fds[1]);
  wake_fd = _state->pipe_fds[1];

  _state->notifier = std::make_unique<QSocketNotifier>(_state->pipe_fds[0], QSocketNotifier::Read);
  QObject::connect(_state->notifier.get(), &QSocketNotifier::activated, _state->notifier.get(),
                   [read_fd = _state->pipe_fds[0], on_quit = std::move(on_quit)] {
                     std::array<unsigned char, 64> drained{};
                     // SIGINT and SIGTERM arriving before the loop's turn leave two bytes; both
                     // are read here and on_quit runs once.
                     while (::read(read_fd, drained.data(), drained.size()) > 0) {
                     }
                     on_quit();
                   });

  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < QUIT_SIGNALS.size(); ++i) {
    ::sigaction(QUIT_SIGNALS[i], &action, &_state->previous[i]);
  }
}

QuitOnSignals::~QuitOnSignals() {
  for (std::size_t i = 0; i < QUIT_SIGNALS.size(); ++i) {
    ::sigaction(QUIT_SIGNALS[i], &_state->previous[i], nullptr);
  }
  wake_fd = -1;
  // The notifier goes before its descriptor closes, so that the event loop does not watch a closed
  // or reused number.
  _state->notifier.reset();
  ::close(_state->pipe_fds[0]);
  ::close(_state->pipe_fds[1]);
}

}  // namespace vantiro::program
