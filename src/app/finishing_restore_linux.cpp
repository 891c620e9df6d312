#include "app/finishing_restore.h"

#include "platform/private_runtime_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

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

}  // namespace

FinishingRestore::FinishingRestore() {
  const std::string path = mark_path();
  if (path.empty()) return;
  // A file another copy just removed is tried again: that copy is done.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const platform::LockFileTry lock = platform::try_lock_file(path);
    if (lock.state == platform::LockFileTry::taken) _held = lock.fd;
    if (lock.state != platform::LockFileTry::stale) return;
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
  ::close(fd);
  return held;
}

}  // namespace vantiro::app
