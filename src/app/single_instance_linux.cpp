#include "app/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QSocketNotifier>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace vantiro::app {

namespace {

// The program's well-known name on the session bus, its AppStream id.
const QString BUS_NAME = QStringLiteral("org.vantiro.Vantiro");
// A later copy's request and the first copy's answer.
constexpr char REQUEST = 'r';
constexpr char ANSWER = 'a';
// How long a later copy waits for the first one to listen and to answer.
constexpr auto TELL_BOUND = std::chrono::seconds(3);

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The desktop session a copy belongs to, as its display names it: a Wayland
// socket is per runtime directory; an X display ":0.0" is the same as ":0".
std::string session_key() {
  const std::string wayland = env("WAYLAND_DISPLAY");
  if (!wayland.empty()) {
    return "wayland:" + (wayland.front() == '/' ? wayland : env("XDG_RUNTIME_DIR") + "/" + wayland);
  }
  std::string display = env("DISPLAY");
  const auto colon = display.rfind(':');
  if (colon != std::string::npos) {
    const auto dot = display.find('.', colon);
    if (dot != std::string::npos) display.erase(dot);
    if (display.compare(0, colon, "unix") == 0) display.erase(0, colon);
  }
  return "x11:" + display;
}

// An abstract-namespace socket name: no file to leave behind, and it ends
// with the process that holds it, however that ends. The session key is
// hashed (FNV-1a) to fit the address.
sockaddr_un lock_address(socklen_t& length) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const char c : session_key()) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  char name[64];
  const int written =
      std::snprintf(name, sizeof name, "vantiro/%u/%016llx", static_cast<unsigned>(::getuid()),
                    static_cast<unsigned long long>(hash));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the abstract namespace.
  std::memcpy(address.sun_path + 1, name, static_cast<std::size_t>(written));
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                  static_cast<std::size_t>(written));
  return address;
}

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

struct SingleInstance::Impl {
  // The listening lock (first copy) or the connection to the first copy.
  int fd = -1;
  bool first = true;
  std::unique_ptr<QSocketNotifier> listener;
  std::map<int, std::unique_ptr<QSocketNotifier>> requests;
  TrayPost post;
  std::function<void()> another_started;

  ~Impl() {
    listener.reset();
    for (auto& [request_fd, notifier] : requests) {
      notifier.reset();
      ::close(request_fd);
    }
    if (fd >= 0) ::close(fd);
  }

  // Connects to the lock's holder; false when it is another user's (anyone
  // may bind an abstract name, so a stranger's must not keep us from running).
  bool connect_to_holder(const sockaddr_un& address, socklen_t length) {
    const auto give_up_at = std::chrono::steady_clock::now() + TELL_BOUND;
    while (true) {
      const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (peer < 0) return false;
      if (::connect(peer, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.uid != ::getuid()) {
          ::close(peer);
          return false;
        }
        fd = peer;
        return true;
      }
      ::close(peer);
      // Refused: the holder has bound the name and is about to listen.
      if (std::chrono::steady_clock::now() >= give_up_at) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void answer(int request_fd) {
    char byte = 0;
    const auto got = ::read(request_fd, &byte, 1);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got == 1 && byte == REQUEST) {
      [[maybe_unused]] const auto sent = ::send(request_fd, &ANSWER, 1, MSG_NOSIGNAL);
      // Told once per later copy, after the tray thread's current work.
      post(another_started);
    }
    // Called from this notifier's own signal: it goes once that returns.
    const auto entry = requests.find(request_fd);
    entry->second->setEnabled(false);
    entry->second.release()->deleteLater();
    requests.erase(entry);
    ::close(request_fd);
  }
};

SingleInstance::SingleInstance() : _impl(std::make_unique<Impl>()) {
  // Without a display there is no desktop session to share, and no copy to
  // defer to: such a copy is told why it cannot run, not that one runs.
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return;
  socklen_t length = 0;
  const sockaddr_un address = lock_address(length);
  const int lock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lock < 0) return;
  if (::bind(lock, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    if (::listen(lock, 8) == 0) {
      _impl->fd = lock;
      return;
    }
  } else if (errno == EADDRINUSE) {
    ::close(lock);
    _impl->first = !_impl->connect_to_holder(address, length);
    return;
  }
  // No lock to be had at all: running unguarded beats not running.
  ::close(lock);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::first() const { return _impl->first; }

bool SingleInstance::tell_first() {
  if (_impl->first || _impl->fd < 0) return false;
  if (::send(_impl->fd, &REQUEST, 1, MSG_NOSIGNAL) != 1) return false;
  char byte = 0;
  return wait_readable(_impl->fd, TELL_BOUND) && ::read(_impl->fd, &byte, 1) == 1 && byte == ANSWER;
}

void SingleInstance::serve(TrayPost post, std::function<void()> another_started) {
  if (!_impl->first) return;
  // The name makes the running copy known on the bus. The lock stays the
  // socket, one per session: a bus may be shared by a user's sessions.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    bus.interface()->registerService(BUS_NAME, QDBusConnectionInterface::DontQueueService,
                                     QDBusConnectionInterface::DontAllowReplacement);
  }
  if (_impl->fd < 0) return;
  _impl->post = std::move(post);
  _impl->another_started = std::move(another_started);
  Impl* const impl = _impl.get();
  _impl->listener = std::make_unique<QSocketNotifier>(_impl->fd, QSocketNotifier::Read);
  QObject::connect(
      _impl->listener.get(), &QSocketNotifier::activated, _impl->listener.get(), [impl] {
        while (true) {
          const int request_fd =
              ::accept4(impl->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (request_fd < 0) return;
          auto notifier = std::make_unique<QSocketNotifier>(request_fd, QSocketNotifier::Read);
          QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                           [impl, request_fd] { impl->answer(request_fd); });
          impl->requests[request_fd] = std::move(notifier);
        }
      });
}

}  // namespace vantiro::app
