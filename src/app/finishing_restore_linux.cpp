#include "app/finishing_restore.h"

#include "platform/private_runtime_dir_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vantiro::app {

namespace {

// In the user's own runtime directory (mode 0700), where no other account
// can take or fake the mark. Without one (no login session manager, or a
// directory others can reach), there is no mark: a copy started during
// another's finishing restore then runs as if there were none, as every copy
// did before.
std::string mark_path() {
  const auto dir = platform::private_runtime_dir();
  return dir ? *dir + "/vantiro-restoring.lock" : std::string();
}

// A mark nobody holds is what a copy killed during its finishing restore
// leaves (SIGKILL, a crash): it would stay in the runtime folder for good.
// Removed only under the lock and only while the name still leads to the
// file opened as `fd`, so that a mark a finishing copy has just made in its
// place is never removed.
void remove_if_stale(const std::string& path, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
      opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
    ::unlink(path.c_str());
  }
}

}  // namespace

FinishingRestore::FinishingRestore() {
  const std::string path = mark_path();
  if (path.empty()) return;
  // A file another copy just removed is tried again: that copy is done. So
  // is one held for a moment: a new copy removing a stale mark holds it
  // while it does.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const platform::LockFileTry lock = platform::try_lock_file(path);
    if (lock.state == platform::LockFileTry::taken) _held = lock.fd;
    if (lock.state == platform::LockFileTry::held_elsewhere) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (lock.state != platform::LockFileTry::stale) {
      return;
    }
  }
}

FinishingRestore::~FinishingRestore() {
  if (_held < 0) return;
  // Removed while still locked, so that no empty file stays behind; a copy
  // that opened it just before still sees the lock until the close.
  ::unlink(mark_path().c_str());
  ::close(static_cast<int>(_held));
}

bool FinishingRestore::another_copy_finishing() {
  const std::string path = mark_path();
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  if (!held) remove_if_stale(path, fd);
  ::close(fd);
  return held;
}

}  // namespace vantiro::app
