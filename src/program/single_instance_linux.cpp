#include "program/single_instance.h"

#include "platform/private_runtime_dir_linux.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace vantiro::program {

namespace {

using Clock = std::chrono::steady_clock;

// The program's well-known name on the session bus, its AppStream id.
const QString BUS_NAME = QStringLiteral("org.vantiro.Vantiro");
// A later copy's request and the first copy's answer.
constexpr char REQUEST = 'r';
constexpr char ANSWER = 'a';
// How long a later copy waits for the first one to listen and to answer.
constexpr auto TELL_BOUND = std::chrono::seconds(3);
// A later copy sends its byte right after it connects; a peer that has not
// within this is stuck or hostile and loses its place.
constexpr auto REQUEST_BOUND = std::chrono::seconds(1);
// Later copies served at once. A user starts one copy at a time; the cap
// keeps a flood of connections from costing descriptors or time.
constexpr std::size_t MAX_PEERS = 8;
// Requests closer together than this are told to the user once: the
// notification of the first is still on screen.
constexpr auto NOTIFY_SPACING = std::chrono::seconds(3);
// Connections taken in at a time, however many wait.
constexpr int ACCEPTS_PER_TURN = 32;
// Out of descriptors: accepting again at once would find the same, and the
// listener, still readable, would spin the tray thread.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(200);

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The desktop session a copy belongs to, as its display names it. A Wayland
// socket is per runtime folder: a relative name lies in $XDG_RUNTIME_DIR, as
// the client library finds it (without the variable, in the user's runtime
// folder `runtime_dir`), and the path is resolved, so that a link or a
// trailing slash names the same session. An X display ":0.0" is the same as
// ":0", and "unix:0" (the same local socket, named) too; a display on a
// host keeps its number, whatever dots the host's name holds.
std::string session_key(const std::optional<std::string>& runtime_dir) {
  const std::string wayland = env("WAYLAND_DISPLAY");
  if (!wayland.empty()) {
    const char* xdg_runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder =
        xdg_runtime_dir != nullptr ? xdg_runtime_dir : runtime_dir.value_or("");
    const std::filesystem::path socket = wayland.front() == '/' ? wayland : folder + "/" + wayland;
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(socket, error);
    return "wayland:" + (error ? socket : resolved).string();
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

// The session key hashed (FNV-1a) to fit a socket address.
std::string session_hash(const std::string& key) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const char c : key) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

std::optional<Address> path_address(const std::string& path) {
  Address result;
  result.address.sun_family = AF_UNIX;
  if (path.size() >= sizeof result.address.sun_path) return std::nullopt;
  std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return result;
}

// A name in the abstract namespace, which every account shares.
Address abstract_address(const std::string& hash) {
  char name[64];
  const int written = std::snprintf(name, sizeof name, "vantiro/%u/%s",
                                    static_cast<unsigned>(::getuid()), hash.c_str());
  Address result;
  result.address.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the abstract namespace.
  std::memcpy(result.address.sun_path + 1, name, static_cast<std::size_t>(written));
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                         static_cast<std::size_t>(written));
  return result;
}

bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         size == sizeof credentials && credentials.uid == ::getuid();
}

int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for(int fd, short events, Clock::time_point until) {
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(until));
    if (ready == 1) return (entry.revents & events) != 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Connects to the holder of the lock at `address` within `until`, or -1.
// Never blocks past the bound: a holder whose backlog is full, or one that
// has bound the name and not listened yet, is tried again until then.
int connect_within(const Address& address, Clock::time_point until) {
  while (true) {
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (peer < 0) return -1;
    int error = 0;
    if (::connect(peer, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
      error = errno;
      if (error == EINPROGRESS && wait_for(peer, POLLOUT, until)) {
        socklen_t size = sizeof error;
        if (::getsockopt(peer, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    if (error == 0) return peer;
    ::close(peer);
    // Not there yet, not listening yet, or its backlog full for now.
    const bool worth_again = error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
    if (!worth_again || Clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

struct SingleInstance::Impl {
  // A later copy that has connected.
  struct Peer {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> deadline;
  };

  // The listening socket (first copy) or the connection to the first copy.
  int fd = -1;
  bool first = true;
  // The session's key, hashed: the lock's name in either place.
  std::string session;
  // The first copy's hold on its runtime-dir lock, and the files it removes
  // as it ends.
  int lock_fd = -1;
  std::string lock_path;
  std::string socket_path;
  std::unique_ptr<QSocketNotifier> listener;
  std::unique_ptr<QTimer> listener_pause;
  // By serial number: a descriptor's number comes back with the next accept.
  std::map<std::uint64_t, Peer> peers;
  std::uint64_t next_serial = 0;
  std::optional<Clock::time_point> last_told;
  bool bus_name_owned = false;
  tray::TrayPost post;
  std::function<void()> another_started;

  ~Impl() { let_go(); }

  // Stops serving and gives the lock up, its files with it.
  void let_go() {
    listener.reset();
    listener_pause.reset();
    for (auto& [serial, peer] : peers) {
      peer.notifier.reset();
      peer.deadline.reset();
      ::close(peer.fd);
    }
    peers.clear();
    // Removed while the lock is still held, so that neither is a newer
    // first copy's; the runtime dir keeps nothing of a copy that ended.
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
    if (!lock_path.empty()) ::unlink(lock_path.c_str());
    socket_path.clear();
    lock_path.clear();
    if (fd >= 0) ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);
    fd = -1;
    lock_fd = -1;
  }

  // Takes the lock in the user's own runtime directory, where no other
  // account can bind, connect or fill a backlog. A lock file held with
  // flock() decides who is first, race-free, and ends with its process
  // however that ends; the socket beside it only carries the requests. A
  // socket file left by a copy that crashed is then known stale by its free
  // lock, and replaced. False when the directory cannot serve.
  bool take_runtime_dir_lock(const std::string& dir) {
    const std::string base = dir + "/vantiro-" + session;
    const auto address = path_address(base + ".socket");
    if (!address) return false;
    const std::string path = base + ".lock";
    const auto give_up_at = Clock::now() + TELL_BOUND;
    bool held_elsewhere = false;
    while (true) {
      const platform::LockFileTry lock = platform::try_lock_file(path);
      if (lock.state == platform::LockFileTry::failed) return false;
      if (lock.state == platform::LockFileTry::taken) {
        lock_fd = lock.fd;
        lock_path = path;
        socket_path = base + ".socket";
        listen_at(*address);
        return true;
      }
      if (lock.state == platform::LockFileTry::held_elsewhere) {
        // Held: ask the copy that holds it. It may not listen yet, or be
        // ending, its lock about to be free.
        held_elsewhere = true;
        const int peer = connect_within(*address, Clock::now());
        if (peer >= 0) {
          first = false;
          if (peer_is_us(peer)) {
            fd = peer;
          } else {
            ::close(peer);
          }
          return true;
        }
      }
      if (Clock::now() >= give_up_at) {
        // A copy holds the lock and cannot be reached: it runs all the
        // same, so this one must not.
        first = !held_elsewhere;
        return held_elsewhere;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The first copy's socket for later copies; a stale one from a copy that
  // crashed goes first.
  void listen_at(const Address& address) {
    ::unlink(socket_path.c_str());
    const int lock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lock < 0) return;
    if (::bind(lock, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
        ::listen(lock, static_cast<int>(MAX_PEERS)) != 0) {
      // First all the same: later copies find the lock taken and end
      // without being told.
      ::close(lock);
      return;
    }
    fd = lock;
  }

  // Without a private runtime directory (neither the variable's nor the
  // login manager's can serve: no systemd login, say) this is the lock the
  // program has always had, which every such copy of the session finds: a
  // name in the abstract namespace, which needs no file but which any
  // account may bind first. A stranger's holder is not deferred to (the
  // copy runs unguarded rather than not at all), and its connects and
  // requests are refused like any other account's. A session bus alone
  // is no lock for a session: one bus may serve several of a user's
  // displays, and it cannot be reached before the toolkit starts.
  void take_abstract_lock() {
    const Address address = abstract_address(session);
    const int lock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lock < 0) return;
    if (::bind(lock, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
      if (::listen(lock, static_cast<int>(MAX_PEERS)) == 0) {
        fd = lock;
        return;
      }
    } else if (errno == EADDRINUSE) {
      ::close(lock);
      const int peer = connect_within(address, Clock::now() + TELL_BOUND);
      if (peer >= 0 && peer_is_us(peer)) {
        first = false;
        fd = peer;
      } else if (peer >= 0) {
        ::close(peer);
      }
      return;
    }
    // No lock to be had at all: running unguarded beats not running.
    ::close(lock);
  }

  void accept_waiting() {
    // The rest of a flood waits for the next turn of the event loop, which
    // runs the tray's own work in between.
    for (int accepted = 0; accepted < ACCEPTS_PER_TURN; ++accepted) {
      const int peer_fd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (peer_fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) pause_accepting();
        return;
      }
      // Another account, or more at once than a user starts: gone at once,
      // before it costs a notifier or a timer.
      if (!peer_is_us(peer_fd) || peers.size() >= MAX_PEERS) {
        ::close(peer_fd);
        continue;
      }
      const std::uint64_t serial = next_serial++;
      Peer& peer = peers[serial];
      peer.fd = peer_fd;
      peer.notifier = std::make_unique<QSocketNotifier>(peer_fd, QSocketNotifier::Read);
      QObject::connect(peer.notifier.get(), &QSocketNotifier::activated, peer.notifier.get(),
                       [this, serial] { answer(serial); });
      peer.deadline = std::make_unique<QTimer>();
      peer.deadline->setSingleShot(true);
      QObject::connect(peer.deadline.get(), &QTimer::timeout, peer.deadline.get(),
                       [this, serial] { drop(serial); });
      peer.deadline->start(std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_BOUND));
    }
  }

  void pause_accepting() {
    listener->setEnabled(false);
    if (!listener_pause) {
      listener_pause = std::make_unique<QTimer>();
      listener_pause->setSingleShot(true);
      QObject::connect(listener_pause.get(), &QTimer::timeout, listener_pause.get(),
                       [this] { listener->setEnabled(true); });
    }
    listener_pause->start(ACCEPT_PAUSE);
  }

  void answer(std::uint64_t serial) {
    const auto entry = peers.find(serial);
    if (entry == peers.end()) return;
    char byte = 0;
    const auto got = ::read(entry->second.fd, &byte, 1);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got == 1 && byte == REQUEST) {
      [[maybe_unused]] const auto sent = ::send(entry->second.fd, &ANSWER, 1, MSG_NOSIGNAL);
      const auto now = Clock::now();
      if (!last_told || now - *last_told >= NOTIFY_SPACING) {
        last_told = now;
        // After the tray thread's current work.
        post(another_started);
      }
    }
    drop(serial);
  }

  // Called from the peer's own notifier or timer: they go once that returns.
  void drop(std::uint64_t serial) {
    const auto entry = peers.find(serial);
    if (entry == peers.end()) return;
    Peer& peer = entry->second;
    peer.notifier->setEnabled(false);
    peer.notifier.release()->deleteLater();
    peer.deadline->stop();
    peer.deadline.release()->deleteLater();
    ::close(peer.fd);
    peers.erase(entry);
  }
};

SingleInstance::SingleInstance() : _impl(std::make_unique<Impl>()) {
  // Without a display there is no desktop session to share, and no copy to
  // defer to: such a copy is told why it cannot run, not that one runs.
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return;
  // Whichever way this copy's environment names the user's runtime folder,
  // or none, the same folder and the same key as every other copy's of the
  // session: two copies that disagree on either both run.
  const auto dir = platform::private_runtime_dir();
  _impl->session = session_hash(session_key(dir));
  if (dir && _impl->take_runtime_dir_lock(*dir)) return;
  _impl->take_abstract_lock();
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::first() const { return _impl->first; }

void SingleInstance::release() {
  if (!_impl->first) return;
  _impl->let_go();
  // The next copy's own, as it will be once this process has gone.
  if (_impl->bus_name_owned) {
    QDBusConnection::sessionBus().interface()->unregisterService(BUS_NAME);
    _impl->bus_name_owned = false;
  }
}

bool SingleInstance::tell_first() {
  if (_impl->first || _impl->fd < 0) return false;
  if (::send(_impl->fd, &REQUEST, 1, MSG_NOSIGNAL) != 1) return false;
  char byte = 0;
  return wait_for(_impl->fd, POLLIN, Clock::now() + TELL_BOUND) &&
         ::read(_impl->fd, &byte, 1) == 1 && byte == ANSWER;
}

void SingleInstance::serve(tray::TrayPost post, std::function<void()> another_started) {
  if (!_impl->first || _impl->listener) return;
  // The name makes the running copy known on the bus. The lock stays the
  // socket, one per session: a bus may be shared by a user's sessions.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    _impl->bus_name_owned =
        bus.interface()->registerService(BUS_NAME, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement) ==
        QDBusConnectionInterface::ServiceRegistered;
  }
  if (_impl->fd < 0) return;
  _impl->post = std::move(post);
  _impl->another_started = std::move(another_started);
  Impl* const impl = _impl.get();
  _impl->listener = std::make_unique<QSocketNotifier>(_impl->fd, QSocketNotifier::Read);
  QObject::connect(_impl->listener.get(), &QSocketNotifier::activated, _impl->listener.get(),
                   [impl] { impl->accept_waiting(); });
}

}  // namespace vantiro::program
