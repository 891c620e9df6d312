#include "platform/private_runtime_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vantiro::platform {

std::optional<std::string> private_runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = value != nullptr ? value : "";
  if (dir.empty() || dir.front() != '/') return std::nullopt;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  return dir;
}

LockFileTry try_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  const int error = errno;
  if (!taken && error != EWOULDBLOCK) {
    ::close(fd);
    return {};
  }
  struct stat opened {};
  struct stat named {};
  const bool current = ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
                       opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
  if (taken && current) return {LockFileTry::taken, fd};
  ::close(fd);
  return {current ? LockFileTry::held_elsewhere : LockFileTry::stale};
}

}  // namespace vantiro::platform
