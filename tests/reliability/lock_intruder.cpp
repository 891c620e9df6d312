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
// then waits to be ended. Linked statically to the test helpers only, so
// that another account can run a copy of it from anywhere.

#include "process/unix_sockets.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vantiro::test::bind_unix_socket;
using vantiro::test::connect_unix_socket;

// However busy the machine, the flood goes on no longer.
constexpr auto CONNECT_GUARD = std::chrono::seconds(20);

// A connected socket, or -1 once the address refuses for good (another
// account's folder, nothing bound) or the guard runs out. A full backlog is
// tried again: that is the point of a flood.
int connect_to(const std::string& address, Clock::time_point give_up_at) {
  while (Clock::now() < give_up_at) {
    const int fd = connect_unix_socket(address);
    if (fd >= 0 || errno != EAGAIN) return fd;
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
    const std::string address = argv[i];
    if (mode == "bind" || mode == "deaf") {
      const int fd = bind_unix_socket(address);
      if (fd < 0) continue;
      held.push_back(fd);
      ++done;
      if (mode == "bind" || ::listen(fd, 0) != 0) continue;
      // Full: whoever connects next waits, or is told to try again.
      for (int filler = 0; filler < 64; ++filler) {
        const int peer = connect_unix_socket(address);
        if (peer < 0) break;
        held.push_back(peer);
      }
      continue;
    }
    for (long n = 0; n < count; ++n) {
      const int fd = connect_to(address, give_up_at);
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
