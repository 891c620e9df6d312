#include "platform/private_runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace vantiro::platform
