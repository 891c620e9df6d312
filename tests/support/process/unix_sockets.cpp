/*
 * Connects or binds unix stream sockets by address, and reads from the kernel which sockets a
 * process listens on and which clients wait to be accepted. The inode number ties the sources
 * together: a process's fd folder in /proc gives its socket inodes, /proc/net/unix maps the
 * listening ones to addresses, and a sock_diag netlink dump, matched by inode, gives a listener's
 * queue. Nothing is kept between calls, so each answer is a snapshot that may be out of date once
 * it returns.
 */
#include "process/unix_sockets.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vantiro::test {

namespace fs = std::filesystem;

namespace {

// The socket, and whether `act` on it at the address worked.
int socket_at(const std::string& address, int (*act)(int, const sockaddr*, socklen_t)) {
  sockaddr_un raw{};
  raw.sun_family = AF_UNIX;
  // On Linux sun_path has 108 bytes, so 107 characters is the longest address taken, which leaves
  // room for a path's closing NUL.
  if (address.empty() || address.size() >= sizeof raw.sun_path) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(raw.sun_path, address.data(), address.size());
  // The abstract form's leading NUL stands where the '@' is, and the name
  // has no NUL at its end.
  const bool abstract = address.front() == '@';
  if (abstract) raw.sun_path[0] = '\0';
  // For an abstract name only the length marks its end, and a counted NUL would become part of the
  // name. With the two-byte family in front, "@bus" gives 2 + 4 = 6 and "/tmp/s" gives 2 + 6 + 1 =
  // 9.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (act(fd, reinterpret_cast<const sockaddr*>(&raw), length) != 0) {
    // The callers are promised the reason `act` failed, which close() could overwrite.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The kernel's state of a listening socket (TCP_LISTEN, which unix sockets
// share).
constexpr unsigned LISTENING_STATE = 10;

// Each listening unix socket on the machine with a name: its inode and its
// address as /proc/net/unix names it.
void for_each_listening(const std::function<void(std::uint32_t, const std::string&)>& each) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  // Num RefCount Protocol Flags Type St Inode Path; __SO_ACCEPTCON in the
  // flags marks a listening socket.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    // An unnamed socket has no eighth field, so its path stays empty and it is passed over. The
    // flags are hexadecimal: 00010000 has the bit set.
    if (!path.empty() && (std::stoul(flags, nullptr, 16) & 0x10000U) != 0) {
      each(static_cast<std::uint32_t>(std::stoul(inode)), path);
    }
  }
}

}  // namespace

int connect_unix_socket(const std::string& address) { return socket_at(address, ::connect); }

// Only binds: the caller must still call listen() before a client can connect.
int bind_unix_socket(const std::string& address) { return socket_at(address, ::bind); }

std::set<std::uint32_t> socket_inodes(pid_t pid) {
  std::set<std::uint32_t> inodes;
  std::error_code error;
  // Given an error code, a folder that cannot be opened yields the end iterator, so the loop does
  // not run and the set stays empty.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    // A descriptor may be closed between the listing and this read; its link then gives an error
    // and is skipped.
    if (!error && target.rfind("socket:[", 0) == 0) {
      // "socket:[12345]" has 14 characters: from offset 8, 14 - 9 = 5 characters are the number
      // without its bracket.
      inodes.insert(static_cast<std::uint32_t>(std::stoul(target.substr(8, target.size() - 9))));
    }
  }
  return inodes;
}

std::vector<std::string> listening_unix_sockets(pid_t pid) {
  const std::set<std::uint32_t> inodes = socket_inodes(pid);
  std::vector<std::string> addresses;
  for_each_listening([&](std::uint32_t inode, const std::string& path) {
    if (inodes.count(inode) != 0) addresses.push_back(path);
  });
  return addresses;
}

std::vector<std::uint32_t> waiting_connections(const std::string& path) {
  std::optional<std::uint32_t> listening;
  for_each_listening([&](std::uint32_t inode, const std::string& named) {
    if (named == path) listening = inode;
  });
  if (!listening) return {};
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "sock_diag socket");
  // Closes the netlink socket on every way out, the throws below included.
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  // The states are a bit mask, so state 10 is the bit 1 << 10. The dump covers all sockets in that
  // state, which is why the answers are filtered by inode below.
  ask.request.udiag_states = 1U << LISTENING_STATE;
  // The icons of a listening socket are its queue's clients.
  ask.request.udiag_show = UDIAG_SHOW_ICONS;
  if (::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    throw std::system_error(errno, std::generic_category(), "sock_diag request");
  }
  std::vector<std::uint32_t> waiting;
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  // A dump may take several recv calls, each bringing several messages, until one of them ends it.
  for (bool done = false; !done;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) throw std::system_error(errno, std::generic_category(), "sock_diag answer");
    // Netlink's messages and attributes are aligned to 4 bytes (the
    // headers' macros cast in the old style).
    const auto aligned = [](std::size_t size) { return (size + 3) & ~std::size_t{3}; };
    const auto end = static_cast<std::size_t>(got);
    for (std::size_t at = 0; !done && at + sizeof(nlmsghdr) <= end;) {
      nlmsghdr header{};
      std::memcpy(&header, buffer.data() + at, sizeof header);
      // The length is checked before it is used: a length of 0 would leave `at` in place and the
      // loop without an end.
      if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > end ||
          header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const std::size_t body = at + aligned(sizeof header);
      const std::size_t message_end = at + header.nlmsg_len;
      // Moved on before the body is read, so that each `continue` below goes to the next message.
      // A length of 45 advances by 48.
      at += aligned(header.nlmsg_len);
      unix_diag_msg socket{};
      if (body + sizeof socket > message_end) continue;
      std::memcpy(&socket, buffer.data() + body, sizeof socket);
      if (socket.udiag_ino != *listening) continue;
      for (std::size_t attribute = body + aligned(sizeof socket);
           attribute + sizeof(rtattr) <= message_end;) {
        rtattr head{};
        std::memcpy(&head, buffer.data() + attribute, sizeof head);
        if (head.rta_len < sizeof head || attribute + head.rta_len > message_end) break;
        if (head.rta_type == UNIX_DIAG_ICONS) {
          const std::size_t data = attribute + aligned(sizeof head);
          // rta_len counts the attribute's own 4-byte header: 12 means two icons, at offsets 4 and
          // 8.
          for (std::size_t icon_at = data;
               icon_at + sizeof(std::uint32_t) <= attribute + head.rta_len;
               icon_at += sizeof(std::uint32_t)) {
            std::uint32_t icon = 0;
            std::memcpy(&icon, buffer.data() + icon_at, sizeof icon);
            waiting.push_back(icon);
          }
        }
        attribute += aligned(head.rta_len);
      }
    }
  }
  return waiting;
}

}  // namespace vantiro::test
