#include "platform/private_runtime_dir_linux.h"
#include "platform/private_runtime_dir_linux_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace vantiro::platform {

namespace {

// `named` resolved, when that is a directory of `uid`'s, mode 0700. Links
// on the way are followed rather than refused: a link names the folder it
// resolves to, and that folder is what is judged and used; one that points
// at another account's folder fails the owner check like that folder would.
std::optional<std::string> private_folder(const std::string& named, uid_t uid) {
  if (named.empty() || named.front() != '/') return std::nullopt;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(named.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  // lstat: the resolved path is no link, unless one was put there since.
  struct stat info {};
  if (::lstat(resolved.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
      (info.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

}  // namespace

std::optional<std::string> private_runtime_dir(const char* xdg_runtime_dir,
                                               const std::string& login_runtime_root, uid_t uid) {
  if (xdg_runtime_dir != nullptr) {
    if (auto dir = private_folder(xdg_runtime_dir, uid)) return dir;
  }
  // A copy started without the variable (sudo -u, cron, a script), or with
  // one that names no private folder, still belongs to the user's login
  // session, whose folder this is: its lock must meet the other copies'.
  return private_folder(login_runtime_root + "/" + std::to_string(uid), uid);
}

std::optional<std::string> private_runtime_dir() {
  return private_runtime_dir(std::getenv("XDG_RUNTIME_DIR"), LOGIN_RUNTIME_ROOT, ::getuid());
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
