#pragma once

// The unix sockets a process listens on, found as another process on the
// machine finds them, for tests that act against them as a stranger would.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vantiro::test {

// Each listening socket's address as /proc/net/unix names it: a path, or
// "@name" for a name in the abstract namespace. Empty when the process is
// gone or listens on none.
std::vector<std::string> listening_unix_sockets(pid_t pid);

// The connections waiting in the accept queue of the stream socket listening
// at `path` (as /proc/net/unix names it), as the kernel lists them: each the
// inode of its client's socket, 0 for one its client has closed already (it
// waits all the same, until the server accepts it). Empty when none waits or
// nothing listens there. Throws std::runtime_error when the kernel's socket
// listing cannot be read.
std::vector<std::uint32_t> waiting_connections(const std::string& path);

// The inodes of the sockets `pid` holds open; empty when it is gone.
std::set<std::uint32_t> socket_inodes(pid_t pid);

// A non-blocking stream socket connected to, or bound at, such an address;
// -1 with errno set when that fails (a full backlog is EAGAIN).
int connect_unix_socket(const std::string& address);
int bind_unix_socket(const std::string& address);

}  // namespace vantiro::test
