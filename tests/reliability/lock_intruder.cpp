// Another process against a program's unix sockets, as another account on
// the machine (or a stuck process of the user's own) would be:
//   vantiro-test-lock-intruder MODE COUNT ADDRESS...
// ADDRESS is a socket file's path, or "@name" for a name in the abstract
// namespace. MODE is one of
//   bind     binds each address and never listens (COUNT unused);
//   deaf     binds each, listens, fills its own backlog and never accepts;
//   connect  makes COUNT connections to each and holds them, sending nothing;
//   request  makes COUNT connections to each, sends the byte 'r' on each and
//            holds them.
// Prints "ready N" (addresses taken, or connections made) once it is set up,
// then waits to be ended. Needs nothing but the C library, so that another
// account can run a copy of it from anywhere.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// However busy the machine, a connection attempt goes on no longer.
constexpr auto CONNECT_GUARD = std::chrono::seconds(20);

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

std::optional<Address> parse(const std::string& text) {
  Address result;
  result.address.sun_family = AF_UNIX;
  const bool abstract = !text.empty() && text.front() == '@';
  // The abstract form's leading NUL stands where the '@' is.
  if (text.empty() || text.size() >= sizeof result.address.sun_path) return std::nullopt;
  std::memcpy(result.address.sun_path, text.data(), text.size());
  if (abstract) result.address.sun_path[0] = '\0';
  result.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return result;
}

const sockaddr* raw(const Address& address) {
  return reinterpret_cast<const sockaddr*>(&address.address);
}

// A connected socket, or -1 once the address refuses for good (another
// account's folder, nothing bound) or the guard runs out. A full backlog is
// tried again: that is the point of a flood.
int connect_to(const Address& address, Clock::time_point give_up_at) {
  while (Clock::now() < give_up_at) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, raw(address), address.length) == 0) return fd;
    const int error = errno;
    ::close(fd);
    if (error != EAGAIN) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vantiro-test-lock-intruder MODE COUNT ADDRESS...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  // Room for the whole flood.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<int> held;
  long done = 0;
  const auto give_up_at = Clock::now() + CONNECT_GUARD;
  for (int i = 3; i < argc; ++i) {
    const auto address = parse(argv[i]);
    if (!address) continue;
    if (mode == "bind" || mode == "deaf") {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || ::bind(fd, raw(*address), address->length) != 0) continue;
      held.push_back(fd);
      ++done;
      if (mode == "bind" || ::listen(fd, 0) != 0) continue;
      // Full: whoever connects next waits, or is told to try again.
      for (int filler = 0; filler < 64; ++filler) {
        const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (peer < 0) break;
        if (::connect(peer, raw(*address), address->length) != 0) {
          ::close(peer);
          break;
        }
        held.push_back(peer);
      }
      continue;
    }
    for (long n = 0; n < count; ++n) {
      const int fd = connect_to(*address, give_up_at);
      if (fd < 0) break;
      held.push_back(fd);
      ++done;
      if (mode == "request") {
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 1000) == 1) {
          [[maybe_unused]] const auto sent = ::send(fd, "r", 1, MSG_NOSIGNAL);
        }
      }
    }
  }
  std::printf("ready %ld\n", done);
  std::fflush(stdout);
  while (true) ::pause();
}
