#include "platform/executable_dir.h"

#include <stdexcept>
#include <system_error>

namespace vantiro::platform {

std::filesystem::path executable_dir() {
  std::error_code error;
  // argv[0] can be relative or a bare name found on PATH; the kernel's link
  // always names the real file.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw std::runtime_error("Couldn't find the program's own path: " + error.message());
  }
  return exe.parent_path();
}

}  // namespace vantiro::platform
