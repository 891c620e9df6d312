#pragma once

// The unix sockets a process listens on, found as another process on the
// machine finds them, for tests that act against them as a stranger would.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantiro::test {

// Each listening socket's address as /proc/net/unix names it: a path, or
// "@name" for a name in the abstract namespace. Empty when the process is
// gone or listens on none.
std::vector<std::string> listening_unix_sockets(pid_t pid);

// A non-blocking stream socket connected to, or bound at, such an address;
// -1 with errno set when that fails (a full backlog is EAGAIN).
int connect_unix_socket(const std::string& address);
int bind_unix_socket(const std::string& address);

}  // namespace vantiro::test
