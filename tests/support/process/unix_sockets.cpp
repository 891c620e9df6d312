#include "process/unix_sockets.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace vantiro::test {

namespace fs = std::filesystem;

namespace {

// The socket, and whether `act` on it at the address worked.
int socket_at(const std::string& address, int (*act)(int, const sockaddr*, socklen_t)) {
  sockaddr_un raw{};
  raw.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof raw.sun_path) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(raw.sun_path, address.data(), address.size());
  // The abstract form's leading NUL stands where the '@' is, and the name
  // has no NUL at its end.
  const bool abstract = address.front() == '@';
  if (abstract) raw.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (act(fd, reinterpret_cast<const sockaddr*>(&raw), length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

int connect_unix_socket(const std::string& address) { return socket_at(address, ::connect); }

int bind_unix_socket(const std::string& address) { return socket_at(address, ::bind); }

std::vector<std::string> listening_unix_sockets(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> addresses;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  // Num RefCount Protocol Flags Type St Inode Path; __SO_ACCEPTCON in the
  // flags marks a listening socket.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (!path.empty() && inodes.count(inode) != 0 &&
        (std::stoul(flags, nullptr, 16) & 0x10000U) != 0) {
      addresses.push_back(path);
    }
  }
  return addresses;
}

}  // namespace vantiro::test
