#include "platform/executable_dir.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace vantiro::platform {

std::filesystem::path executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      throw std::runtime_error("Couldn't find the program's own path");
    }
    // A full buffer means the path may have been cut short: grow and retry.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vantiro::platform
