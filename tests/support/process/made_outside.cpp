#include "process/made_outside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantiro::test {

void note_made_outside(const std::filesystem::path& entry) noexcept {
  const char* record = std::getenv("VANTIRO_TEST_MADE_OUTSIDE");
  if (record == nullptr || *record == '\0') return;
  struct statx info {};
  if (::statx(AT_FDCWD, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) {
    return;
  }
  // The birth time, not the modification time: a folder's changes with
  // every entry made in it. Where the file system keeps none it reads 0, as
  // stat(1) prints it for the check.
  const bool born = (info.stx_mask & STATX_BTIME) != 0;
  char identity[64];
  std::snprintf(identity, sizeof identity, "%llu %lld.%09u ",
                static_cast<unsigned long long>(info.stx_ino),
                born ? static_cast<long long>(info.stx_btime.tv_sec) : 0LL,
                born ? info.stx_btime.tv_nsec : 0U);
  const std::string line = identity + entry.string() + "\n";
  const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: O_APPEND keeps lines from several processes whole.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace vantiro::test
