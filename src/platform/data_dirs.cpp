/*
 * Resolves a data file's name by probing the platform's folders in order.
 */
#include "platform/data_dirs.h"

#include <system_error>

namespace vantiro::platform {

std::filesystem::path data_file(const std::string& name) {
  const auto dirs = data_dirs();
  for (const auto& dir : dirs) {
    // With an error code, an unreadable folder counts as a miss instead of throwing.
    std::error_code error;
    if (std::filesystem::exists(dir / name, error)) return dir / name;
  }
  return dirs.front() / name;
}

}  // namespace vantiro::platform
